// A failure status assigned to a ThrowingStatus is thrown as a long: the
// request boundary must see the same negative number on either target.
#include "foundation/ThrowingStatus.h"

#include <gtest/gtest.h>

#include "foundation/Status.h"

namespace qel::fnd {
namespace {

TEST(ThrowingStatus, OnlyAFailureIsThrownAsASignExtendedLong) {
    ThrowingStatus hr;
    EXPECT_NO_THROW({ hr = 0; hr = 1; });
    try {
        hr = kStatusFail;
        FAIL() << "no throw";
    } catch (long thrown) {
        EXPECT_EQ(thrown, -2147467259L);
    }
}

}  // namespace
}  // namespace qel::fnd
