// The named mutex as another process sees its lock file: held from the first
// acquisition in the process to the last release, whichever object and
// thread take it, and never released by a thread that does not hold it.
#include "foundation/osdep/Mutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

TEST(Mutex, FileLockIsHeldFromFirstAcquisitionToLastReleaseInTheProcess) {
    const std::string dir = OwnLockDirectory();
    const WString name = W("held_" + std::to_string(::getpid()));
    // Another process's view: flock on a descriptor of its own.
    const int probe = ::open((dir + "/qel_fnd_osdep_Mutex" + S(name)).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(probe, 0);
    auto lockedElsewhere = [probe] {
        if (::flock(probe, LOCK_EX | LOCK_NB) != 0) return true;
        ::flock(probe, LOCK_UN);
        return false;
    };
    auto inThread = [](auto call) {
        bool result = false;
        std::thread([&] { result = call(); }).join();
        return result;
    };
    auto first = std::make_unique<Mutex>(name);
    Mutex second(name);
    first->Lock();
    EXPECT_TRUE(first->TryLock());
    first->Lock();
    EXPECT_TRUE(lockedElsewhere());
    EXPECT_FALSE(inThread([&] { return second.TryLock(); }));
    // Neither a thread that does not hold it nor an object it was not taken
    // through releases it.
    inThread([&] { first->Unlock(); return true; });
    second.Unlock();
    first->Unlock();
    first->Unlock();
    EXPECT_TRUE(lockedElsewhere());
    first->Unlock();
    EXPECT_FALSE(lockedElsewhere());
    EXPECT_TRUE(inThread([&] {
        if (!second.TryLock()) return false;
        const bool held = lockedElsewhere();
        second.Unlock();
        return held;
    }));
    // Destroyed while held: what it held goes with it.
    first->Lock();
    first.reset();
    EXPECT_FALSE(lockedElsewhere());
    EXPECT_TRUE(inThread([&] {
        const bool got = second.TryLock();
        second.Unlock();
        return got;
    }));
    ::close(probe);
    EXPECT_TRUE(ThrownBy<exception::InvalidArgument>([] { Mutex(W("../../etc/x")); }));
}

}  // namespace
}  // namespace qel::fnd::osdep
