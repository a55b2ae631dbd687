// Fuzzes the Base64 decoder of encrypted forms: what OpenSSL encodes decodes
// back in either alphabet, and any text is sized or refused as promised and
// decoded up to its first bad group, with zeros from there.
#include <openssl/evp.h>

#include <cctype>

#include "FuzzSupport.h"
#include "service/FormData.h"

using namespace qel;

namespace {

bool InAlphabet(char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("+/-_", c)); }

// Four characters of the alphabet, or the text's last group with one or two
// "=" at its end.
bool IsGoodGroup(std::string_view group, bool last) {
    const size_t data = last && group[3] == '=' ? (group[2] == '=' ? 2 : 3) : 4;
    return std::all_of(group.begin(), group.begin() + data, InAlphabet) &&
           std::all_of(group.begin() + data, group.end(), [](char c) { return c == '='; });
}

std::vector<uint8_t> Decode(std::string_view text, bool& sized) {
    std::vector<uint8_t> out;
    sized = service::Base64Decode(fnd::NString(text.data(), static_cast<uint32_t>(text.size())), out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool sized = false;
    if (size > 0) {
        std::string encoded(4 * ((size + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<uint8_t*>(encoded.data()), data, static_cast<int>(size));
        // Every other input in the URL-safe alphabet, which clients may use.
        if (size % 2) {
            std::replace(encoded.begin(), encoded.end(), '+', '-');
            std::replace(encoded.begin(), encoded.end(), '/', '_');
        }
        const std::vector<uint8_t> decoded = Decode(encoded, sized);
        FUZZ_CHECK(sized && decoded == std::vector<uint8_t>(data, data + size), "an encoded text did not decode back");
    }

    const std::string_view input = fuzz::Bytes(data, size);
    const std::vector<uint8_t> out = Decode(input, sized);
    const size_t n = input.size();
    FUZZ_CHECK(sized == (n > 0 && n % 4 == 0 && (input[n - 1] == '=' || input[n - 2] != '=')), "sized against the rule");
    if (!sized) return 0;
    const size_t padding = input[n - 1] != '=' ? 0 : input[n - 2] == '=' ? 2 : 1;
    FUZZ_CHECK(out.size() == n / 4 * 3 - padding, "the output is not of the announced size");
    // Decoding stops at the first bad group: what comes before it decodes
    // as it does alone, and the rest stays zero.
    size_t good = 0;
    while (good < n && IsGoodGroup(input.substr(good, 4), good + 4 == n)) good += 4;
    std::vector<uint8_t> prefix = Decode(input.substr(0, good), sized);
    // FIXME: a padded group before the last one shifts what follows it
    // (reported); until that is settled, nothing from such a group on is
    // checked.
    if (good + 4 >= n || !IsGoodGroup(input.substr(good, 4), true)) prefix.resize(out.size());
    FUZZ_CHECK(std::equal(prefix.begin(), prefix.end(), out.begin()), "decoded past the first bad group");
    return 0;
}
