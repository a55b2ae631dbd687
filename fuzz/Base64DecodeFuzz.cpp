// Fuzzes the Base64 decoder of encrypted forms: what OpenSSL encodes decodes
// back in either alphabet, and any text is sized or refused as promised and
// decoded group by group up to its first bad group, with zeros from there.
#include <openssl/evp.h>

#include <cctype>

#include "FuzzSupport.h"
#include "service/FormData.h"

using namespace qel;
using Binary = std::vector<uint8_t>;

namespace {

bool InAlphabet(char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("+/-_", c)); }

// The bytes a group of four characters stands for, by OpenSSL: two of the
// alphabet, then two more or "=" in place of the last one or two. Nothing
// for any other group, where decoding stops.
std::optional<Binary> DecodeGroup(std::string group) {
    const size_t data = group[3] != '=' ? 4 : group[2] != '=' ? 3 : 2;
    if (!std::all_of(group.begin(), group.begin() + data, InAlphabet)) return std::nullopt;
    for (char& c : group) c = c == '-' ? '+' : c == '_' ? '/' : c == '=' ? 'A' : c;
    Binary bytes(3);
    EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(group.data()), 4);
    bytes.resize(data - 1);
    return bytes;
}

// The decoded bytes, or nothing for a text that cannot be sized.
std::optional<Binary> Decode(std::string_view text) {
    Binary out;
    return service::Base64Decode(fuzz::Narrow(text), out) ? std::optional(out) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string encoded(4 * ((size + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<uint8_t*>(encoded.data()), data, static_cast<int>(size));
    // Every other input in the URL-safe alphabet, which clients may use.
    for (char& c : encoded) c = size % 2 == 0 ? c : c == '+' ? '-' : c == '/' ? '_' : c;
    FUZZ_CHECK(size == 0 || Decode(encoded) == Binary(data, data + size), "an encoded text did not decode back");

    const std::string_view input = fuzz::Bytes(data, size);
    const std::optional<Binary> out = Decode(input);
    const size_t n = input.size();
    FUZZ_CHECK(out.has_value() == (n > 0 && n % 4 == 0 && (input[n - 1] == '=' || input[n - 2] != '=')),
               "sized against the rule");
    if (!out) return 0;
    const size_t padding = input[n - 1] != '=' ? 0 : input[n - 2] == '=' ? 2 : 1;
    FUZZ_CHECK(out->size() == n / 4 * 3 - padding, "the output is not of the announced size");
    // Every group up to the first bad one adds its bytes, padded groups
    // inside the text included; the rest of the output stays zero.
    Binary expected;
    for (size_t i = 0; i < n; i += 4) {
        const std::optional<Binary> group = DecodeGroup(std::string(input.substr(i, 4)));
        if (!group) break;
        expected.insert(expected.end(), group->begin(), group->end());
    }
    expected.resize(out->size());
    FUZZ_CHECK(*out == expected, "decoded otherwise than group by group up to the first bad one");
    return 0;
}
