// Fuzzes the UTF-8 codec: the decoder takes what the system's iconv takes up
// to four bytes, with the same result, and only what re-encodes to the same
// bytes; every 31-bit value survives encoding and decoding.
#include <iconv.h>

#include "FuzzSupport.h"
#include "foundation/Utf.h"

using namespace qel;
using fnd::exception::InvalidSequence;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    std::wstring system(size, L'\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(data));
    char* to = reinterpret_cast<char*>(system.data());
    size_t inLeft = size, toLeft = size * sizeof(wchar_t);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const bool systemTakes = iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1);
    system.resize(size - toLeft / sizeof(wchar_t));
    // iconv also takes five- and six-byte forms, which this decoder refuses.
    const bool beyond = std::any_of(system.begin(), system.end(), [](wchar_t c) { return c > 0x1FFFFF; });
    // Read from the input's own block, so that the address sanitizer sees a
    // read past its end.
    const auto decode = [&] { return fnd::Utf8ToWide(reinterpret_cast<const char*>(data), uint32_t(size)); };
    if (const auto wide = fuzz::Try<InvalidSequence>(decode)) {
        FUZZ_CHECK(fuzz::Bytes(fnd::WideToUtf8(*wide)) == fuzz::Bytes(data, size), "does not encode back");
        FUZZ_CHECK(!systemTakes || system == std::wstring_view(wide->Data(), wide->Length()), "decoded unlike iconv");
    } else {
        FUZZ_CHECK(!systemTakes || beyond, "refused what iconv decodes");
    }

    // The input as 32-bit values, each shifted by its own low bits so that
    // every length of encoding turns up. A value negative as a signed 32-bit
    // number is written as "?", which is what comes back; five- and six-byte
    // forms are refused.
    fnd::WString values(static_cast<uint32_t>(size / 4), L'\0'), expected = values;
    bool fiveOrSix = false;
    for (uint32_t i = 0; i < values.Length(); ++i) {
        uint32_t raw;
        std::memcpy(&raw, data + 4 * i, 4);
        const uint32_t value = raw >> (raw & 31);
        values[i] = static_cast<wchar_t>(value);
        expected[i] = static_cast<wchar_t>(value < 0x80000000u ? value : '?');
        fiveOrSix = fiveOrSix || (value >= 0x200000 && value < 0x80000000u);
    }
    const auto decoded = fuzz::Try<InvalidSequence>([&] { return fnd::Utf8ToWide(fnd::WideToUtf8(values)); });
    FUZZ_CHECK(decoded ? !fiveOrSix && *decoded == expected : fiveOrSix,
               "values came back as others, or the encoding of values below 0x200000 was refused");
    return 0;
}
