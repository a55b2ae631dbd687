// Integers to and from text: refusals with their module and line, and every
// type round-tripping in every base.
#include "foundation/IntegerText.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd {
namespace {

using testing::ThrownBy;

// Each call must throw UnableToConvert, and both its File() and its Line() must equal the pair
// given in the case, with one module for each direction of conversion.
TEST(IntegerText, RefusalsNameModuleAndLine) {
    const char* const kToText = "osdep/IntegerToString";
    const char* const kToInt = "osdep/StringToInteger";
    // Wrapping each lambda in std::function lets lambdas of different types share one array.
    const struct { std::function<void()> call; const char* module; int32_t line; } kCases[] = {
        {[] { IntegerToString<int64_t>(-7, 0); }, kToText, 53},
        {[] { IntegerToString<int64_t>(-7, 1); }, kToText, 33},
        {[] { IntegerToString<int32_t>(5, 37); }, kToText, 33},
        {[] { StringToInteger<int32_t>(WString(L"12"), 1); }, kToInt, 25},
        {[] { StringToInteger<int32_t>(WString(L"12"), 37); }, kToInt, 25},
        // In base 10 a sign that does not match the value; overflow at the
        // first digit that causes it.
        {[] { StringToInteger<int32_t>(WString(L"-0")); }, kToInt, 156},
        {[] { StringToInteger<int16_t>(WString(L"-32769")); }, kToInt, 156},
        {[] { StringToInteger<uint64_t>(WString(100000, L'9')); }, kToInt, 81},
    };
    for (const auto& c : kCases) {
        auto e = ThrownBy<exception::UnableToConvert>(c.call);
        // Asserting here stops the case before a missing exception is dereferenced; the expected
        // line in the message tells which case failed.
        ASSERT_TRUE(e) << c.line;
        EXPECT_STREQ(e->File(), c.module);
        EXPECT_EQ(e->Line(), c.line);
    }
}

template <typename T>
void ExpectRoundTrips(std::mt19937_64& rng) {
    for (int i = 0; i < 300; ++i) {
        // Shifting the 64-bit draw right by 0 to 63 bits spreads magnitudes from full width down
        // to tiny values, so both small numbers and ones that fill T occur; a shift of 60, say,
        // leaves 0 to 15.
        T value = static_cast<T>(rng() >> (rng() % 64));
        // Every third value is negated, giving negatives for signed types and wrapped large values
        // for unsigned ones.
        if (i % 3 == 0) value = static_cast<T>(0 - value);
        // rng() % 35 is 0 to 34, so the base runs from 2 through 36.
        const uint32_t base = 2 + static_cast<uint32_t>(rng() % 35);
        const WString text = IntegerToString<T>(value, base);
        ASSERT_EQ(StringToInteger<T>(text, base), value) << testing::S(text) << " base " << base;
    }
}

TEST(IntegerText, EveryTypeRoundTripsInEveryBase) {
    // A fixed seed makes failures repeatable, and the one generator is passed on in order, so each
    // type's values depend on the calls made before it.
    std::mt19937_64 rng(36);
    ExpectRoundTrips<int16_t>(rng);
    ExpectRoundTrips<uint16_t>(rng);
    ExpectRoundTrips<int32_t>(rng);
    ExpectRoundTrips<uint32_t>(rng);
    ExpectRoundTrips<int64_t>(rng);
    ExpectRoundTrips<uint64_t>(rng);
}

}  // namespace
}  // namespace qel::fnd
