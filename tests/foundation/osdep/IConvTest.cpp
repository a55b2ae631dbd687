// Code-set conversions as callers see them: a "?" for each refused unit, and
// UTF-16LE checked byte for byte against iconv.
#include "foundation/osdep/IConv.h"

#include <gtest/gtest.h>

#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

std::vector<uint32_t> FromExact(const std::string& bytes, const char* codeSet) {
    const std::vector<char> exact(bytes.begin(), bytes.end());  // the address sanitizer sees any read past it
    return Values(IConv(exact.data(), static_cast<uint32_t>(exact.size()), codeSet));
}

TEST(IConv, UsAsciiMarksEachRefusedUnit) {
    EXPECT_EQ(Str(IConv(Wide({'a', 0xE9, 'b', 0x1F600, 'c', 0xFFFFFFFF, 'd'}), "US-ASCII")), "a?b?c?d");
    // One "?" per byte: the two bytes of é give two.
    EXPECT_EQ(FromExact("a\xC3\xA9" "b\x80", "us-ascii"), (std::vector<uint32_t>{'a', '?', '?', 'b', '?'}));
}

TEST(IConvUtf16Le, EncodingAgreesWithIconvByteForByte) {
    std::mt19937 rng(1601);
    for (int round = 0; round < 3000; ++round) {
        // Now and then rounds strung together, long enough to be encoded in
        // several chunks.
        std::vector<uint32_t> values = RandomText(rng, round);
        for (int more = round % 50 == 0 ? 40 : 0; more > 0; --more) {
            const std::vector<uint32_t> next = RandomText(rng, round + more);
            values.insert(values.end(), next.begin(), next.end());
        }
        const std::string expected = *SystemIconv("UTF-16LE", "WCHAR_T", RawWide(values), 4, std::string("?\0", 2));
        const WString wide = Wide(values);
        ASSERT_EQ(Str(IConv(wide, "UTF-16LE")), expected) << ::testing::PrintToString(values);
        // Appended after a prefix of any length, so the encoding starts at any
        // offset, with or without room for it already there.
        const std::string prefix(rng() % 40, 'p');
        NString out(prefix.c_str());
        if (round % 3 == 0) out.Reserve(out.Length() + static_cast<uint32_t>(expected.size()) + 7);
        AppendUtf16Le(out, wide);
        ASSERT_EQ(Str(out), prefix + expected);
        ASSERT_EQ(out.CStr()[out.Length()], '\0');
    }
}

TEST(IConvUtf16Le, DecodingAgreesWithIconv) {
    std::mt19937 rng(1602);
    for (int round = 0; round < 3000; ++round) {
        // Values beyond the BMP as their pairs, every other value's low half as
        // one unit: unpaired and misordered surrogates come up often.
        std::string bytes;
        for (uint32_t v : RandomText(rng, round)) {
            const uint32_t a = v - 0x10000u;
            for (uint32_t unit : a < 0x100000u ? std::vector<uint32_t>{0xD800 + (a >> 10), 0xDC00 + (a & 0x3FF)}
                                               : std::vector<uint32_t>{v & 0xFFFF})
                bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        }
        if (round % 4 == 0) bytes += static_cast<char>(rng());  // an odd end now and then
        const std::string raw = *SystemIconv("WCHAR_T", "UTF-16LE", bytes, 2, RawWide({'?'}));
        ASSERT_EQ(FromExact(bytes, "UTF-16LE"), FromRawWide(raw)) << ::testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace qel::fnd::osdep
