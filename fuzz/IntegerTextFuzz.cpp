// Fuzzes integer text: StringToInteger agrees with a reference built on the
// standard library's std::from_chars, and every value of every type comes
// back through IntegerToString in every base.
#include <charconv>
#include <limits>

#include "FuzzSupport.h"
#include "foundation/IntegerText.h"

using namespace qel;

namespace {

// The grammar as documented (blanks, a sign, "0x" in base 16 when a digit may
// follow, digits up to the first that is not one); nothing where the text
// must be refused.
template <typename T>
std::optional<T> Reference(std::string_view text, uint32_t base) {
    using U = std::make_unsigned_t<T>;
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t\r\n")));
    const bool negative = text.starts_with('-');
    text.remove_prefix(negative);
    text.remove_prefix(text.starts_with('+'));
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    U value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value, int(base)).ec == std::errc::result_out_of_range)
        return std::nullopt;
    const uint64_t largest = std::numeric_limits<T>::max();
    if (base != 10 || (!negative && value <= largest)) return static_cast<T>(value);
    // In base 10 the sign must fit the value: "-0" and values beyond the range do not.
    if (!negative || (std::is_signed_v<T> && (value == 0 || value > largest + 1))) return std::nullopt;
    return static_cast<T>(static_cast<U>(0 - value));
}

template <typename... T>
void Check(std::string_view bytes, uint32_t base, const uint8_t* valueBytes) {
    const fnd::WString text = fuzz::Latin1(bytes);
    auto one = [&]<typename Type>(Type value) {
        const auto parse = [&] { return fnd::StringToInteger<Type>(text, base); };
        FUZZ_CHECK(fuzz::Try<fnd::exception::UnableToConvert>(parse) == Reference<Type>(bytes, base),
                   "parsed otherwise than the reference");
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
    const std::string_view text = fuzz::Bytes(data, size).substr(size < 9 ? 0 : 9);
    for (uint32_t base : {10u, 16u, 2u + head[0] % 35u})
        Check<int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t>(text, base, head + 1);
    return 0;
}
