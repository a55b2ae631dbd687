// Named events as processes see them: forked processes open one name, set
// and wait across the process boundary, take over the slot of a process
// killed while holding it, and leave no file or semaphore set behind.
#include "foundation/osdep/NamedEvent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

/// A forked process running `body`, whose result is its exit status; it
/// tells the parent when it is ready.
class Child {
public:
    explicit Child(const std::function<int(Child&)>& body) {
        EXPECT_EQ(::pipe(up_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            int status = 99;
            try {
                status = body(*this);
            } catch (...) {
            }
            ::_exit(status);  // no destructors, no test framework, as a crash would
        }
    }
    ~Child() {
        if (pid_ > 0) Finish();
        for (int fd : up_) ::close(fd);
    }
    void Ready() { EXPECT_EQ(::write(up_[1], "r", 1), 1); }
    void AwaitReady() {
        char c;
        EXPECT_EQ(::read(up_[0], &c, 1), 1);
    }
    int Finish() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    int up_[2] = {-1, -1};
};

class NamedEventTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = OwnLockDirectory();
        run_ = std::to_string(::getpid());  // the test process's, in its children too
    }
    static WString Name(const char* base) { return W(std::string(base) + "_" + run_); }
    static std::string LockFile(const char* base) {
        return dir_ + "/qel_fnd_osdep_NamedEvent_lockfile_" + S(Name(base));
    }
    static std::string SetFile(int number) { return dir_ + "/qel_fnd_osdep_NamedEvent_sem_" + std::to_string(number); }
    template <typename T>
    static T ReadAt(const std::string& path, off_t at) {
        T value{};
        const int fd = ::open(path.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, &value, sizeof value, at), static_cast<ssize_t>(sizeof value)) << path;
        ::close(fd);
        return value;
    }
    // The semaphore set behind set file 1, whose key is ftok of its path.
    static int SemaphoreSetOne() { return ::semget(::ftok(SetFile(1).c_str(), 1), 0, 0); }
    static void ExpectNothingLeft(int semid) {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            EXPECT_NE(entry.path().filename().string().rfind("qel_fnd_osdep_NamedEvent_", 0), 0u) << entry.path();
        }
        struct semid_ds info {};
        EXPECT_EQ(::semctl(semid, 0, IPC_STAT, &info), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    static inline std::string dir_, run_;
};

TEST_F(NamedEventTest, ProcessesShareOneEventBothWays) {
    const struct { bool manualReset; int waiters; } kCases[] = {{false, 1}, {true, 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
        NamedEvent event = NamedEvent::Open(Name("shared"), c.manualReset, false);
        const int semid = SemaphoreSetOne();
        ASSERT_GE(semid, 0);
        // The other kind of reset is refused, in the process and across.
        auto otherKind = [&] {
            auto e = ThrownBy<PosixError>([&] { NamedEvent::Open(Name("shared"), !c.manualReset, false); });
            return e && e->OSErrorCode() == EINVAL ? 0 : 1;
        };
        EXPECT_EQ(otherKind(), 0);
        EXPECT_EQ(Child([&](Child&) { return otherKind(); }).Finish(), 0);
        // A second process's initial state must not touch an existing event.
        auto waiter = [&](Child& self) {
            NamedEvent mine = NamedEvent::Open(Name("shared"), c.manualReset, true);
            const bool wasSet = mine.IsSet();
            self.Ready();
            return !wasSet && mine.Wait(20000) ? 0 : 1;
        };
        std::vector<std::unique_ptr<Child>> waiters;
        for (int i = 0; i < c.waiters; ++i) waiters.push_back(std::make_unique<Child>(waiter));
        for (auto& w : waiters) w->AwaitReady();
        event.Set();
        for (auto& w : waiters) EXPECT_EQ(w->Finish(), 0);
        EXPECT_EQ(event.IsSet(), c.manualReset);  // auto reset: the waiter took it
        event.Reset();
        Child setter([&](Child&) {
            NamedEvent::Open(Name("shared"), c.manualReset, false).Set();
            return 0;
        });
        EXPECT_EQ(setter.Finish(), 0);
        EXPECT_TRUE(event.Wait(20000));
        EXPECT_EQ(event.Wait(0), c.manualReset);
        event.Close();
        ExpectNothingLeft(semid);
    }
}

TEST_F(NamedEventTest, SlotOfAKilledProcessIsTakenOverAndEverythingGoesWithTheLastUser) {
    // Another event keeps set 1 alive while its user is killed.
    NamedEvent keeper = NamedEvent::Open(Name("keeper"), false, false);
    const int semid = SemaphoreSetOne();
    Child victim([&](Child& self) {
        NamedEvent event = NamedEvent::Open(Name("victim"), false, false);
        self.Ready();
        ::pause();
        return 0;
    });
    victim.AwaitReady();
    const uint32_t slot = ReadAt<uint32_t>(LockFile("victim"), 5);
    const uint32_t freeSlots = ReadAt<uint32_t>(SetFile(1), 10);
    victim.Kill();
    EXPECT_EQ(victim.Finish(), 128 + SIGKILL);

    NamedEvent heir = NamedEvent::Open(Name("victim"), false, false);
    EXPECT_EQ(ReadAt<uint32_t>(LockFile("victim"), 5), slot);
    EXPECT_EQ(ReadAt<uint32_t>(SetFile(1), 10), freeSlots);  // no second slot taken
    EXPECT_FALSE(heir.IsSet());
    heir.Set();
    EXPECT_FALSE(keeper.IsSet());  // its own semaphore
    heir.Close();
    EXPECT_FALSE(std::filesystem::exists(LockFile("victim")));
    EXPECT_EQ(ReadAt<uint32_t>(SetFile(1), 14), slot);  // first free again
    EXPECT_EQ(ReadAt<uint32_t>(SetFile(1), 10), freeSlots + 1);
    keeper.Close();
    ExpectNothingLeft(semid);
}

std::atomic<int> gSignals{0};
void CountSignal(int) { ++gSignals; }

TEST_F(NamedEventTest, SignalsDuringATimedWaitNeitherEndItNorRestartItsTime) {
    struct sigaction action {}, previous {};
    action.sa_handler = CountSignal;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    NamedEvent event = NamedEvent::Open(Name("interrupted"), false, false);
    constexpr uint32_t kTimeoutMs = 600;
    std::atomic<bool> done{false};
    bool obtained = true;
    int64_t waitedNs = 0;
    std::thread waiter([&] {
        timespec start {}, end {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        obtained = event.Wait(kTimeoutMs);
        ::clock_gettime(CLOCK_MONOTONIC, &end);
        waitedNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
        done = true;
    });
    // A wait that restarted with its full time would outlast this many
    // signals, 20 ms apart, by far.
    int sent = 0;
    for (; sent < 150 && !done; ++sent) {
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool endedWhileSignalled = done;
    waiter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(endedWhileSignalled) << sent << " signals";
    EXPECT_FALSE(obtained);
    EXPECT_GT(gSignals.load(), 1);
    EXPECT_GE(waitedNs, kTimeoutMs * 1000000LL);
}

}  // namespace
}  // namespace qel::fnd::osdep
