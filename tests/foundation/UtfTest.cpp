// The UTF-8 codec as callers see it: exact bytes and values at every length
// boundary, strict refusal of malformed input, and agreement with the system's
// iconv on random text.
#include "foundation/Utf.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd {
namespace {

using namespace qel::fnd::testing;

std::vector<uint32_t> Decode(const std::string& bytes) {
    const std::vector<char> exact(bytes.begin(), bytes.end());  // the address sanitizer sees any read past it
    return Values(Utf8ToWide(exact.data(), static_cast<uint32_t>(exact.size())));
}
std::string Encode(const std::vector<uint32_t>& values) { return Str(WideToUtf8(Wide(values))); }

// The encoder's documented form, built bit by bit: as many bytes as the
// value's significant bits call for, and "?" for a value negative as int32_t.
std::string DocumentedUtf8(uint32_t v) {
    if (v >= 0x80000000u) return "?";
    if (v < 0x80) return std::string(1, static_cast<char>(v));
    int bits = 0;
    while ((v >> bits) != 0) ++bits;
    const int length = bits <= 11 ? 2 : bits <= 16 ? 3 : bits <= 21 ? 4 : bits <= 26 ? 5 : 6;
    std::string out(static_cast<size_t>(length), '\0');
    for (int i = length - 1; i > 0; --i, v >>= 6) out[static_cast<size_t>(i)] = static_cast<char>(0x80 | (v & 0x3F));
    out[0] = static_cast<char>(((0xFF00 >> length) & 0xFF) | v);
    return out;
}

TEST(UtfCodec, EveryLengthBoundaryBothWays) {
    // Encoded surrogates and four-byte values past Unicode are this codec's own.
    const struct { std::string bytes; uint32_t value; } kCases[] = {
        {std::string(1, '\0'), 0}, {"\x7F", 0x7F}, {"\xC2\x80", 0x80}, {"\xDF\xBF", 0x7FF}, {"\xE0\xA0\x80", 0x800},
        {"\xED\x9F\xBF", 0xD7FF}, {"\xED\xA0\x80", 0xD800}, {"\xED\xBF\xBF", 0xDFFF}, {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF}, {"\xF4\x90\x80\x80", 0x110000},
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Decode(c.bytes), std::vector<uint32_t>{c.value}) << std::hex << c.value;
        EXPECT_EQ(Encode({c.value}), c.bytes) << std::hex << c.value;
    }
    // Beyond what the decoder takes: five and six bytes, and "?" for what is
    // negative as int32_t (wchar_t is unsigned on the ARM target).
    EXPECT_EQ(Encode({0x200000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}), "\xF8\x88\x80\x80\x80\xFD\xBF\xBF\xBF\xBF\xBF??");
}

TEST(Utf8ToWide, RefusesMalformedInputWherever) {
    const char* const kMalformed[] = {
        "\x80", "\xBF",                                              // stray continuation bytes
        "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF",  // overlong forms
        "\xC3\x41", "\xC3\xC0", "\xC3\xC3\xA9", "\xE2\x28\xA1",      // a continuation byte missing
        "\xE2\x82\x41", "\xF0\x9F\x41\x80", "\xF0\x9F\x98\xC0",
        "\xF8\x88\x80\x80", "\xF8\x88\x80\x80\x80", "\xFD\xBF\xBF\xBF\xBF\xBF", "\xFE", "\xFF",  // no lead bytes
        "\xE2\x82", "\xC3", "\xF0\x9F\x98", "\xF7",                  // cut short
    };
    for (const char* bad : kMalformed) {
        // Alone, behind ASCII runs of every length the block copies handle,
        // and before more text.
        for (size_t run = 0; run <= 17; ++run) {
            for (const std::string& bytes : {std::string(run, 'x') + bad, std::string(run, 'x') + bad + "yz"}) {
                auto e = ThrownBy<exception::InvalidSequence>([&] { Decode(bytes); });
                ASSERT_TRUE(e) << ::testing::PrintToString(bytes);
                EXPECT_STREQ(e->File(), "Utf8ToWide");
            }
        }
    }
}

TEST(WideToUtf8, AgreesWithIconvCharacterByCharacter) {
    std::mt19937 rng(77);
    // Rounds strung together: long enough to be encoded in several chunks,
    // with every kind of block at every place in them.
    std::vector<uint32_t> longValues;
    std::string longExpected;
    for (int round = 0; round < 2000; ++round) {
        const std::vector<uint32_t> values = RandomText(rng, round);
        // iconv's bytes where it takes a value; the documented form where it
        // refuses one.
        std::string expected;
        for (uint32_t v : values) expected += SystemIconv("UTF-8", "WCHAR_T", RawWide({v})).value_or(DocumentedUtf8(v));
        ASSERT_EQ(Encode(values), expected) << ::testing::PrintToString(values);
        longValues.insert(longValues.end(), values.begin(), values.end());
        longExpected += expected;
        if (round % 100 == 99) {
            // Appended after a prefix of any length, onto room or none.
            const std::string prefix(rng() % 40, 'p');
            NString out(prefix.c_str());
            if (round % 200 == 99) out.Reserve(out.Length() + static_cast<uint32_t>(longExpected.size()) + 7);
            AppendUtf8(out, Wide(longValues));
            ASSERT_EQ(Str(out), prefix + longExpected) << "round " << round;
            ASSERT_EQ(out.CStr()[out.Length()], '\0');
            longValues.clear();
            longExpected.clear();
        }
    }
}

TEST(AppendUtf8, ResultPastTheLimitLeavesTheTextAsItWas) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a string at its limit does not fit a 32-bit address space";
    // A block as large as a string may be, written only at its end: the text
    // nears the limit without touching gigabytes.
    NString out;
    char* at = out.AppendRoom(NString::kMaxLength);
    const NString::size_type old = NString::kMaxLength - 5;
    std::memset(at + old - 4, 'x', 4);
    out.CommitAppend(at + old);
    // Eight bytes where five are left: "ab" and the two bytes of U+00E9 fit
    // and are written before the euro sign does not.
    auto e = ThrownBy<exception::BoundExceeded2>([&] { AppendUtf8(out, Wide({'a', 'b', 0xE9, 0x20AC, 'c'})); });
    ASSERT_TRUE(e);
    EXPECT_EQ(out.Length(), old);
    EXPECT_EQ(std::string(out.Data() + old - 4, 5), std::string("xxxx\0", 5));
}

TEST(Utf8ToWide, AgreesWithIconvOnDamagedText) {
    std::mt19937 rng(4242);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        // Valid text with random damage, so that both outcomes come up often.
        std::string bytes;
        for (uint32_t v : RandomText(rng, round)) bytes += DocumentedUtf8(v);
        for (size_t hits = rng() % 3; hits > 0 && !bytes.empty(); --hits) {
            const size_t at = rng() % bytes.size();
            switch (rng() % 4) {
                case 0: bytes[at] = static_cast<char>(rng()); break;
                case 1: bytes.erase(at, 1); break;
                case 2: bytes.insert(at, 1, static_cast<char>(0x80 | (rng() & 0x7F))); break;
                default: bytes.resize(at);
            }
        }
        SCOPED_TRACE(::testing::PrintToString(bytes));
        std::optional<std::vector<uint32_t>> ours, theirs;
        try {
            ours = Decode(bytes);
        } catch (const exception::InvalidSequence&) {
        }
        if (auto raw = SystemIconv("WCHAR_T", "UTF-8", bytes)) theirs = FromRawWide(*raw);
        ++(ours ? accepted : refused);
        // Ours keeps encoded surrogates and values past Unicode; iconv takes
        // the five- and six-byte forms, which ours refuses. Where either takes
        // the text without those, both must take it to the same values.
        auto none = [](const auto& text, auto beyond) { return std::none_of(text->begin(), text->end(), beyond); };
        const bool oursAlike = ours && none(ours, [](uint32_t v) { return v - 0xD800 < 0x800 || v > 0x10FFFF; });
        const bool theirsAlike = theirs && none(theirs, [](uint32_t v) { return v > 0x1FFFFF; });
        if (oursAlike || theirsAlike) {
            ASSERT_EQ(ours, theirs);
        }
    }
    EXPECT_GT(accepted, 500);
    EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace qel::fnd
