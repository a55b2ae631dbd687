// Fuzzes the URL decoder of API forms: any text decodes, without reading past
// its end, into at most one pair per "&", and pairs that a client encoded
// come back as they were.
#include <cctype>
#include <memory>

#include "FuzzSupport.h"
#include "foundation/Utf.h"
#include "service/FormData.h"

using namespace qel;

namespace {

// Letters and digits as they are, blanks as "+" or "%20", every other byte
// escaped with digits of either case: all the forms a client may send.
void Encode(std::string_view bytes, uint32_t style, std::string& out) {
    const char* digits = style & 1 ? "0123456789abcdef" : "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (std::isalnum(c)) out.push_back(static_cast<char>(c));
        else if (c == ' ' && (style & 2)) out.push_back('+');
        else out.append({'%', digits[c >> 4], digits[c & 15]});
    }
}

fnd::WString Wide(std::string_view utf8) { return fnd::Utf8ToWide(utf8.data(), static_cast<uint32_t>(utf8.size())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::Bytes(data, size);
    // The input up to a NUL as form text, in a block of exactly its size.
    const std::string_view text = input.substr(0, input.find('\0'));
    const std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    *std::copy(text.begin(), text.end(), copy.get()) = '\0';
    for (bool utf8 : {true, false}) {
        api::ArgumentMap args;
        try {
            service::UrlDecode(copy.get(), utf8, args);
            FUZZ_CHECK(args.size() <= size_t(std::count(text.begin(), text.end(), '&')), "a pair without its \"&\"");
        } catch (const fnd::exception::InvalidSequence&) {
            FUZZ_CHECK(utf8, "form text in the process code set was refused");
        }
    }

    // The input's NUL-separated pieces as keys and values, sent encoded.
    api::ArgumentMap expected, decoded;
    std::string form;
    bool valid = true;
    for (uint32_t style = 0; !input.empty(); ++style) {
        const std::string_view key = fuzz::Take(input, '\0'), value = fuzz::Take(input, '\0');
        Encode(key, style, form);
        form.push_back('=');
        Encode(value, style >> 1, form);
        form.push_back('&');
        try {
            expected[Wide(key)] = Wide(value);
        } catch (const fnd::exception::InvalidSequence&) {
            valid = false;
        }
    }
    try {
        service::UrlDecode(form.c_str(), true, decoded);
        FUZZ_CHECK(valid && decoded == expected, "an encoded form decoded to other pairs than were sent");
    } catch (const fnd::exception::InvalidSequence&) {
        FUZZ_CHECK(!valid, "an encoded form in UTF-8 was refused");
    }
    return 0;
}
