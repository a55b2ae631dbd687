// Named events as processes see them: forked processes open one name, set
// and wait across the process boundary, take over the slot of a process
// killed while holding it, and leave no file or semaphore set behind.
#include "foundation/osdep/NamedEvent.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

/// A forked process running `body`, whose result is its exit status; it
/// tells the parent when it is ready.
struct Child {
    explicit Child(const std::function<int(Child&)>& body) {
        EXPECT_EQ(::pipe(up), 0);
        if ((pid = ::fork()) != 0) return;
        int status = 99;
        try {
            status = body(*this);
        } catch (...) {
        }
        ::_exit(status);  // no destructors, no test framework, as a crash would
    }
    ~Child() {
        Finish();
        for (int fd : up) ::close(fd);
    }
    void Ready() { EXPECT_EQ(::write(up[1], "r", 1), 1); }
    void AwaitReady() {
        char c;
        EXPECT_EQ(::read(up[0], &c, 1), 1);
    }
    int Finish() {
        int status = 0;
        if (pid > 0) ::waitpid(std::exchange(pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid = -1;
    int up[2] = {-1, -1};
};

// Where the events' files go: this process's own lock directory, in place
// before its first named object.
const std::string gFiles = OwnLockDirectory() + "/qel_fnd_osdep_NamedEvent_";

uint32_t ReadAt(const std::string& file, std::streamoff at) {
    uint32_t value = 0;
    std::ifstream in(gFiles + file, std::ios::binary);
    EXPECT_TRUE(in.seekg(at).read(reinterpret_cast<char*>(&value), sizeof value)) << file;
    return value;
}

TEST(NamedEvent, ProcessesShareOneEventBothWays) {
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        NamedEvent event = NamedEvent::Open(W("shared"), manual, false);
        // The other kind of reset is refused, in the process and across.
        auto otherKind = [&] {
            auto e = ThrownBy<PosixError>([&] { NamedEvent::Open(W("shared"), !manual, false); });
            return e && e->OSErrorCode() == EINVAL ? 0 : 1;
        };
        EXPECT_EQ(otherKind(), 0);
        EXPECT_EQ(Child([&](Child&) { return otherKind(); }).Finish(), 0);
        // A second process's initial state must not touch an existing event;
        // one Set wakes every waiter of a manual-reset event.
        auto waiter = [&](Child& self) {
            NamedEvent mine = NamedEvent::Open(W("shared"), manual, true);
            const bool wasSet = mine.IsSet();
            self.Ready();
            return !wasSet && mine.Wait(20000) ? 0 : 1;
        };
        std::vector<std::unique_ptr<Child>> waiters;
        for (int i = 0; i < (manual ? 2 : 1); ++i) waiters.push_back(std::make_unique<Child>(waiter));
        for (auto& w : waiters) w->AwaitReady();
        event.Set();
        for (auto& w : waiters) EXPECT_EQ(w->Finish(), 0);
        event.Reset();
        EXPECT_EQ(Child([&](Child&) {
                      NamedEvent::Open(W("shared"), manual, false).Set();
                      return 0;
                  }).Finish(),
                  0);
        EXPECT_TRUE(event.Wait(20000));
        EXPECT_EQ(event.Wait(0), manual);  // an auto-reset wait takes it
    }
}

TEST(NamedEvent, SlotOfAKilledProcessIsTakenOverAndEverythingGoesWithTheLastUser) {
    // Another event keeps set 1 alive while its user is killed.
    NamedEvent keeper = NamedEvent::Open(W("keeper"), false, false);
    // The semaphore set behind set file 1, whose key is ftok of its path.
    const int semid = ::semget(::ftok((gFiles + "sem_1").c_str(), 1), 0, 0);
    ASSERT_GE(semid, 0);
    Child victim([&](Child& self) {
        NamedEvent event = NamedEvent::Open(W("victim"), false, false);
        event.Set();
        self.Ready();
        ::pause();
        return 0;
    });
    victim.AwaitReady();
    const uint32_t slot = ReadAt("lockfile_victim", 5);
    const uint32_t freeSlots = ReadAt("sem_1", 10);
    ::kill(victim.pid, SIGKILL);
    EXPECT_EQ(victim.Finish(), 128 + SIGKILL);

    NamedEvent heir = NamedEvent::Open(W("victim"), false, false);
    EXPECT_EQ(ReadAt("lockfile_victim", 5), slot);
    EXPECT_FALSE(heir.IsSet());  // its own initial state, not the dead user's
    heir.Set();
    EXPECT_FALSE(keeper.IsSet());
    heir.Close();
    EXPECT_FALSE(std::filesystem::exists(gFiles + "lockfile_victim"));
    EXPECT_EQ(ReadAt("sem_1", 14), slot);  // first free again
    EXPECT_EQ(ReadAt("sem_1", 10), freeSlots + 1);
    keeper.Close();
    // With the last user go the lock files, the set file and the semaphore set.
    for (const auto& entry : std::filesystem::directory_iterator(OwnLockDirectory()))
        EXPECT_NE(entry.path().filename().string().rfind("qel_fnd_osdep_NamedEvent_", 0), 0u) << entry.path();
    struct semid_ds info {};
    EXPECT_EQ(::semctl(semid, 0, IPC_STAT, &info), -1);
    EXPECT_EQ(errno, EINVAL);
}

std::atomic<int> gSignals{0};
void CountSignal(int) { ++gSignals; }

TEST(NamedEvent, SignalsDuringATimedWaitNeitherEndItNorRestartItsTime) {
    struct sigaction action {}, previous {};
    action.sa_handler = CountSignal;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    NamedEvent event = NamedEvent::Open(W("interrupted"), false, false);
    constexpr std::chrono::milliseconds kTimeout(600);
    std::atomic<bool> done{false};
    int sent = 0;
    std::thread signaller([&, waiter = ::pthread_self()] {
        // A wait that restarted with its full time would outlast this many
        // signals, 20 ms apart, by far.
        for (; sent < 150 && !done; ++sent) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const bool obtained = event.Wait(kTimeout.count());
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    signaller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_LT(sent, 150);
    EXPECT_FALSE(obtained);
    EXPECT_GT(gSignals.load(), 1);
    EXPECT_GE(waited, kTimeout);
}

}  // namespace
}  // namespace qel::fnd::osdep
