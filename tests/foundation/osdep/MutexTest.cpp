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
    const WString name = W("held");
    // Another process's view: flock on a descriptor of its own, in this
    // process's lock directory.
    const int probe = ::open((OwnLockDirectory() + "/qel_fnd_osdep_Mutex" + S(name)).c_str(), O_RDWR | O_CREAT, 0666);
    auto lockedElsewhere = [probe] { return ::flock(probe, LOCK_EX | LOCK_NB) != 0 || ::flock(probe, LOCK_UN) != 0; };
    auto first = std::make_unique<Mutex>(name);
    Mutex second(name);
    // Taken by another thread, the name holds the file until released there.
    auto takenInAnotherThread = [&] {
        bool held = false;
        std::thread([&] {
            if (!second.TryLock()) return;
            held = lockedElsewhere();
            second.Unlock();
        }).join();
        return held;
    };
    first->Lock();
    EXPECT_TRUE(first->TryLock());
    first->Lock();
    EXPECT_TRUE(lockedElsewhere());
    EXPECT_FALSE(takenInAnotherThread());
    // Neither a thread that does not hold it nor an object it was not taken
    // through releases it.
    std::thread([&] { first->Unlock(); }).join();
    second.Unlock();
    first->Unlock();
    first->Unlock();
    EXPECT_TRUE(lockedElsewhere());
    first->Unlock();
    EXPECT_FALSE(lockedElsewhere());
    EXPECT_TRUE(takenInAnotherThread());
    // Destroyed while held: what it held goes with it.
    first->Lock();
    first.reset();
    EXPECT_TRUE(takenInAnotherThread());
    ::close(probe);
    EXPECT_TRUE(ThrownBy<exception::InvalidArgument>([] { Mutex(W("../../etc/x")); }));
}

}  // namespace
}  // namespace qel::fnd::osdep
