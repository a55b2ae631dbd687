// StringBase's refusals: an offset past the end, and a result longer than
// its 32-bit lengths can hold, each leaving the string as it was.
#include "foundation/StringBase.h"

#include <gtest/gtest.h>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd {
namespace {

using testing::ThrownBy;

TEST(StringBase, RefusedEditsThrowAndLeaveTheStringAlone) {
    NString s("abc");
    auto large = ThrownBy<exception::BoundExceeded2>([&] { s.Append(NString::npos - 2, 'x'); });
    ASSERT_TRUE(large);
    EXPECT_STREQ(large->what(), "A request was made that would exceed the bounds: Resulting string too large");
    auto offset = ThrownBy<exception::OutOfRange2>([&] { s.Insert(4, NString("x")); });
    ASSERT_TRUE(offset);
    EXPECT_STREQ(offset->what(), "Out of range: String offset out of range");
    EXPECT_EQ(s, "abc");
}

}  // namespace
}  // namespace qel::fnd
