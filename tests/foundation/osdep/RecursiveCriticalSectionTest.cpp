// The in-process recursive lock: nesting by the owner, exclusion of other
// threads until the last unlock, and unlocks by threads that do not own it.
#include "foundation/osdep/RecursiveCriticalSection.h"

#include <gtest/gtest.h>

#include <thread>

namespace qel::fnd::osdep {
namespace {

TEST(RecursiveCriticalSection, OwnerNestsAndOthersWaitForTheLastUnlock) {
    RecursiveCriticalSection cs;
    auto otherThreadGetsIt = [&cs] {
        bool got = false;
        std::thread([&] { got = cs.TryLock() && cs.Unlock() == 0; }).join();
        return got;
    };
    cs.Lock();
    EXPECT_TRUE(cs.TryLock());
    EXPECT_FALSE(otherThreadGetsIt());
    int32_t foreign = -1;
    std::thread([&] { foreign = cs.Unlock(); }).join();
    EXPECT_EQ(foreign, 0);
    cs.Unlock();
    EXPECT_TRUE(cs.IsOwnedByCaller());
    EXPECT_FALSE(otherThreadGetsIt());  // one level still held
    cs.Unlock();
    EXPECT_FALSE(cs.IsOwnedByCaller());
    EXPECT_TRUE(otherThreadGetsIt());
}

}  // namespace
}  // namespace qel::fnd::osdep
