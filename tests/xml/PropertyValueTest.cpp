// Property values in their text forms, and local time to absolute time.
#include "xml/PropertyValue.h"

#include <gtest/gtest.h>

#include "support/TimeZone.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <string>
#include <tuple>

#include "api/FakeFramework.h"
#include "foundation/Exception.h"
#include "foundation/Status.h"

namespace qel::xml {
namespace {

using api::testing::FakeBag;
using api::testing::Std;

using qel::testing::TimeZone;

// Looks up the first property carrying `tag` and formats it with the type recorded for it. A tag
// the bag lacks yields "(none)", which then fails the comparison with a readable value.
std::wstring Format(FakeBag& bag, api::PropertyTag tag) {
    for (const auto& p : bag.properties)
        if (p.tag == tag) return Std(FormatPropertyValue(&bag, tag, p.type));
    return L"(none)";
}

TEST(FormatPropertyValue, TextFormByType) {
    FakeBag bag;
    // Both integer type codes format as signed decimal. The unsigned code at tag 3 keeps all 32
    // bits, so 0xFFFFFFFF reads 4294967295, not -1.
    bag.Add(1, api::kTypeInteger1).integer = -1;
    bag.Add(2, api::kTypeInteger2).integer = 2147483647;
    bag.Add(3, api::kTypeUnsigned).unsignedValue = 0xFFFFFFFFu;
    // Doubles come out with exactly six decimals, rounded: -1234.0000006 becomes -1234.000001.
    bag.Add(4, api::kTypeDouble).real = 0.5;
    bag.Add(5, api::kTypeDouble).real = -1234.0000006;
    bag.Add(6, api::kTypeGuid);
    bag.Add(7, api::kTypeString).text = std::wstring(L"a<\0b", 4);
    // The expected texts put the first aggregate member's low and high 32-bit words first and the
    // second member's after them. In case 9 the second member, -2, shows sign-extended as FFFFFFFE
    // FFFFFFFF.
    bag.Add(8, api::kTypeTime).time = api::AbsTime{0, 0xE0000000};
    bag.Add(9, api::kTypeTime).time = api::AbsTime{0xFEDCBA9876543210ull, -2};
    const struct {
        api::PropertyTag tag;
        std::wstring text;
    } cases[] = {
        {1, L"-1"},
        {2, L"2147483647"},
        {3, L"4294967295"},
        {4, L"0.500000"},
        {5, L"-1234.000001"},
        {6, L"{00000000-0000-0000-0000-000000000000}"},
        {7, std::wstring(L"a<\0b", 4)},  // unescaped, embedded NUL kept
        {8, L"0 0 E0000000 0"},
        {9, L"76543210 FEDCBA98 FFFFFFFE FFFFFFFF"},
    };
    // Streaming the tag names the failing case, since all cases share one bag.
    for (const auto& c : cases) EXPECT_EQ(Format(bag, c.tag), c.text) << c.tag;
    EXPECT_EQ(bag.refs, 0) << "the extended interface is released";
    api::testing::ExpectNoLeaks();
}

TEST(FormatPropertyValue, DoublesOfAnyMagnitudeReadBackAsThemselves) {
    FakeBag bag;
    const double values[] = {1e62, 1e63, -1e62, 1e300, -1.7976931348623157e308};
    // Tags 0 to 4 index `values` directly, so each property's tag is also its position in the
    // array.
    for (api::PropertyTag tag = 0; tag < std::size(values); ++tag) bag.Add(tag, api::kTypeDouble).real = values[tag];
    for (api::PropertyTag tag = 0; tag < std::size(values); ++tag) {
        const std::wstring text = Format(bag, tag);
        // Even at 1e300 the text is in fixed notation with no exponent form, ending in six zero
        // decimals for these whole numbers.
        EXPECT_EQ(text.substr(text.size() - 7), L".000000");
        // Reading the text back must give the identical double, so every integer digit is printed
        // and none is cut to a shorter form.
        EXPECT_EQ(std::wcstod(text.c_str(), nullptr), values[tag]) << values[tag];
    }
}

TEST(FormatPropertyValue, LegacyBagsConvertLocalCalendarTime) {
    // A POSIX zone string one hour east of UTC with no daylight saving, so the calendar fields
    // below are local time in it.
    TimeZone cet("CET-1");
    FakeBag bag;
    // With the extended interface off, the fake serves time properties as the calendar fields set
    // below. They must come out as absolute-time words converted in the process's zone.
    bag.extended = false;
    bag.Add(1, api::kTypeTime).fields = api::DateTimeFields{1903, 12, 31, 23, 59, 59};
    bag.Add(2, api::kTypeTime).fields = api::DateTimeFields{2011, 2, 3, 5, 5, 6};
    bag.Add(3, api::kTypeTime).fields = api::DateTimeFields{1970, 1, 1, 1, 0, 0};  // 0 s UTC: rejected
    bag.Add(4, api::kTypeTime).fields = api::DateTimeFields{2011, 1, 34, 5, 5, 6};  // normalised
    bag.Add(5, api::kTypeTime).fields = api::DateTimeFields{2040, 1, 1, 0, 0, 0};    // past 2038
    bag.Add(6, api::kTypeTime).fields = api::DateTimeFields{2100, 6, 1, 12, 0, 0};   // past 2^32 s since 1904
    bag.Add(7, api::kTypeTime).fields = api::DateTimeFields{2011, INT32_MIN, 1, 0, 0, 0};
    // A moment before the 1904 epoch comes out as four zero words.
    EXPECT_EQ(Format(bag, 1), L"0 0 0 0");
    // 05:05:06 CET is 04:05:06 UTC, and C96FD9F2 is 3379550706, the same count the
    // LocalDateTimeToAbsTime test expects for that UTC moment.
    EXPECT_EQ(Format(bag, 2), L"0 0 C96FD9F2 0");
    EXPECT_EQ(Format(bag, 3), L"0 0 0 0");
    // Day 34 of January rolls over to 3 February, hence the same words as tag 2.
    EXPECT_EQ(Format(bag, 4), L"0 0 C96FD9F2 0");
    // 2040 still fits in the low word: nothing is capped at 2038.
    EXPECT_EQ(Format(bag, 5), L"0 0 FFD020F0 0");
    // The seconds pass 32 bits, so the carry lands in the fourth word.
    EXPECT_EQ(Format(bag, 6), L"0 0 7173B4B0 1");
    EXPECT_EQ(Format(bag, 7), L"0 0 0 0");
    EXPECT_EQ(bag.refs, 0);
}

TEST(FormatPropertyValue, FailuresAreThrownAsStatuses) {
    FakeBag bag;
    bag.Add(1, api::kTypeString).text = L"x";
    bag.Add(2, api::kTypeTime);
    // Reading tag 1 fails with the bag's own status, which must come through unchanged as the
    // thrown long.
    bag.failingTag = 1;
    // Type codes 0 and 8 are outside the known types and throw kStatusFail, even for a readable
    // time property.
    for (auto [tag, type, status] : {std::tuple{1u, api::PropertyTypeCode{api::kTypeString}, bag.failure},
                                     std::tuple{2u, api::PropertyTypeCode{0}, fnd::kStatusFail},
                                     std::tuple{2u, api::PropertyTypeCode{8}, fnd::kStatusFail}}) {
        try {
            FormatPropertyValue(&bag, tag, type);
            ADD_FAILURE() << "no status thrown for type " << type;
        } catch (long thrown) {
            EXPECT_EQ(thrown, static_cast<long>(status));
        }
    }
    // A failing read of a time property also surfaces as a thrown long.
    bag.failingTag = 2;
    EXPECT_THROW(FormatPropertyValue(&bag, 2, api::kTypeTime), long);
    // Even after the throws, every reference taken on the bag is given back.
    EXPECT_EQ(bag.refs, 0);
    api::testing::ExpectNoLeaks();
}

TEST(LocalDateTimeToAbsTime, CountsFrom1904InTheProcessTimeZone) {
    // With UTC as the process zone, local fields equal UTC fields.
    TimeZone utc("UTC0");
    struct tm local {};
    // tm_year counts from 1900 and tm_mon from 0, so these fields say 2011-02-03 04:05:06.
    local.tm_year = 111;
    local.tm_mon = 1;
    local.tm_mday = 3;
    local.tm_hour = 4;
    local.tm_min = 5;
    local.tm_sec = 6;
    local.tm_isdst = -1;
    const api::AbsTime t = LocalDateTimeToAbsTime(local);
    EXPECT_EQ(t.seconds, 3379550706);
    EXPECT_EQ(t.fraction, 0u);
    EXPECT_EQ(local.tm_mday, 3) << "the caller's fields are left alone";

    // 1970-01-01 00:00:00 local time, here UTC, the instant whose Unix count is zero.
    local.tm_year = 70;
    local.tm_mon = 0;
    local.tm_mday = 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    try {
        LocalDateTimeToAbsTime(local);
        ADD_FAILURE() << "the epoch itself is refused";
    } catch (const fnd::exception::OutOfRange& e) {
        // Pins the throwing site, so a refusal raised anywhere else would not satisfy the test.
        EXPECT_STREQ(e.File(), "osdep/LocalDateTimeToAbsTime");
        EXPECT_EQ(e.Line(), 44);
    }
    local.tm_sec = 1;
    // One second later is accepted: the 2082844800 s from 1904 to 1970, plus one.
    EXPECT_EQ(LocalDateTimeToAbsTime(local).seconds, 2082844801);
}

}  // namespace
}  // namespace qel::xml
