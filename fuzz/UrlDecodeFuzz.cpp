// Fuzzes the URL decoder of API forms: any text decodes, without reading past
// its end, into at most one pair per "&", and pairs that a client encoded
// come back as they were.
#include <cctype>
#include <memory>

#include "FuzzSupport.h"
#include "foundation/Utf.h"
#include "service/FormData.h"

using namespace qel;
using fnd::exception::InvalidSequence;

namespace {

// The forms a client may send: the decoder's delimiters always escaped,
// letters and digits never, blanks as "+" or "%20", any other byte either
// way (by its lowest bit), escapes with digits of either case. Not every
// byte is escaped: the decoder allocates for each escape, which made long
// inputs several times slower without reaching anything new.
void Encode(std::string_view bytes, uint32_t style, std::string& out) {
    const char* digits = style & 1 ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (c == ' ' && (style & 2)) out.push_back('+');
        else if (std::isalnum(c) || (!std::strchr("%&=+ ", c) && ((c ^ style >> 2) & 1))) out.push_back(char(c));
        else out.append({'%', digits[c >> 4], digits[c & 15]});
    }
}

fnd::WString Wide(std::string_view utf8) { return fnd::Utf8ToWide(utf8.data(), uint32_t(utf8.size())); }

api::ArgumentMap Decode(const char* text, bool utf8) {
    api::ArgumentMap args;
    service::UrlDecode(text, utf8, args);
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::Bytes(data, size);
    // The input up to a NUL as form text, in a block of exactly its size.
    const std::string_view text = input.substr(0, input.find('\0'));
    const std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    *std::copy(text.begin(), text.end(), copy.get()) = '\0';
    for (bool utf8 : {true, false}) {
        const auto args = fuzz::Try<InvalidSequence>([&] { return Decode(copy.get(), utf8); });
        FUZZ_CHECK(args ? args->size() <= size_t(std::count(text.begin(), text.end(), '&')) : utf8,
                   "a pair without its \"&\", or form text in the process code set refused");
    }

    // The input's NUL-separated pieces as keys and values, sent encoded. The
    // first pair that is not UTF-8 is the last one sent: the form must be
    // refused there.
    api::ArgumentMap expected;
    std::string form;
    bool valid = true;
    for (uint32_t style = 0; valid && !input.empty(); ++style) {
        const std::string_view key = fuzz::Take(input, '\0'), value = fuzz::Take(input, '\0');
        Encode(key, style, form);
        form.push_back('=');
        Encode(value, style >> 1, form);
        form.push_back('&');
        valid = fuzz::Try<InvalidSequence>([&] { return expected[Wide(key)] = Wide(value), true; }).has_value();
    }
    const auto decoded = fuzz::Try<InvalidSequence>([&] { return Decode(form.c_str(), true); });
    FUZZ_CHECK(decoded ? valid && *decoded == expected : !valid,
               "an encoded form decoded to other pairs than were sent, or one in UTF-8 was refused");
    return 0;
}
