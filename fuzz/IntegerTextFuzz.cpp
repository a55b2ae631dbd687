// Fuzzes integer text: StringToInteger agrees with a reference parser that
// catches overflow with the compiler's checked arithmetic, and every value
// of every type comes back through IntegerToString in every base.
#include <limits>
#include <optional>

#include "FuzzSupport.h"
#include "foundation/IntegerText.h"

using namespace qel;

namespace {

// The grammar as documented; no value where the text must be refused.
template <typename T>
std::optional<T> Reference(const fnd::WString& text, uint32_t base) {
    using U = std::make_unsigned_t<T>;
    const wchar_t *p = text.begin(), *end = text.end();
    while (p != end && std::wstring_view(L" \t\r\n").find(*p) != std::wstring_view::npos) ++p;
    const bool negative = p != end && *p == L'-';
    p += negative;
    p += p != end && *p == L'+';
    if (base == 16 && end - p > 2 && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) p += 2;
    uint64_t value = 0;
    for (; p != end; ++p) {
        const wchar_t c = *p;
        const uint32_t digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'A' && c <= L'Z' ? c - L'A' + 10
                               : c >= L'a' && c <= L'z' ? c - L'a' + 10 : 36;
        if (digit >= base) break;
        if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value) ||
            value > std::numeric_limits<U>::max())
            return std::nullopt;
    }
    const uint64_t largest = std::numeric_limits<T>::max();
    if (base != 10 || (!negative && value <= largest)) return static_cast<T>(static_cast<U>(value));
    // In base 10 the sign must fit the value: "-0" and values beyond the range do not.
    if (!negative || (std::is_signed_v<T> && (value == 0 || value > largest + 1))) return std::nullopt;
    return static_cast<T>(static_cast<U>(0 - value));
}

template <typename... T>
void Check(const fnd::WString& text, uint32_t base, const uint8_t* valueBytes) {
    auto one = [&]<typename Type>(Type value) {
        std::optional<Type> parsed;
        try {
            parsed = fnd::StringToInteger<Type>(text, base);
        } catch (const fnd::exception::UnableToConvert&) {
        }
        FUZZ_CHECK(parsed == Reference<Type>(text, base), "parsed otherwise than the reference");
        std::memcpy(&value, valueBytes, sizeof value);
        FUZZ_CHECK(fnd::StringToInteger<Type>(fnd::IntegerToString<Type>(value, base), base) == value,
                   "a value did not come back through its text");
    };
    (one(T{}), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One byte picks a base, eight more are the value to write; the rest, or
    // all of a short input, is the text to parse.
    uint8_t head[9] = {};
    std::memcpy(head, data, std::min<size_t>(size, 9));
    const fnd::WString text = fuzz::Latin1(fuzz::Bytes(data, size).substr(size < 9 ? 0 : 9));
    for (uint32_t base : {10u, 16u, 2u + head[0] % 35u})
        Check<int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t>(text, base, head + 1);
    return 0;
}
