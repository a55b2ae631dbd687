// The foundation thread as its owner sees it: the name and stack the new
// thread gets, its blocked signals, priority levels, and Join and Start rules.
#include "foundation/osdep/Thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <functional>
#include <string>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

// Runs `body`, which may park until Release; released and joined when destroyed.
struct Probe : Thread {
    // Holds the body by value; each Run hands it this probe, so the body can Park, Join itself or
    // ask IsCurrentThread.
    explicit Probe(std::function<uint32_t(Probe&)> b) : body(std::move(b)) {}
    // Release comes first so that a body still parked can return; otherwise the Join would wait on
    // it for ever.
    ~Probe() override { Release(); Join(); }
    uint32_t Run() override { return body(*this); }
    void Park() { released.wait(false); }  // blocks: a real-time spinner would hog a core
    void Release() { released = true; released.notify_all(); }
    std::function<uint32_t(Probe&)> body;
    std::atomic<bool> released{false};
};

// SIG_BLOCK with a null set only reads the calling thread's mask. The result is true when that
// call succeeds and the signal is in the mask.
bool Blocked(int signal) {
    sigset_t mask;
    return ::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, signal) == 1;
}

// Names over 15 characters keep their first six and last six around three dots, and spaces become
// underscores: 'dns sd announcer' (16) becomes 'dns_sd' + '...' + 'ouncer'.
TEST(Thread, NewThreadGetsItsShortenedNameTheDefaultStackAndNoSignals) {
    const struct { const char* given; const char* seen; } kNames[] = {
        {"exactly 15 char", "exactly_15_char"}, {"dns sd announcer", "dns_sd...ouncer"},
        {"sixteen letters!", "sixtee...tters!"}};
    for (const auto& c : kNames) {
        // Sixteen bytes, because PR_GET_NAME writes at most 15 characters and a terminating null.
        char name[16] = {};
        size_t stack = 0;
        bool allBlocked = false;
        Probe probe([&](Probe&) {
            ::prctl(PR_GET_NAME, name, 0, 0, 0);
            pthread_attr_t attr;
            ::pthread_getattr_np(::pthread_self(), &attr);
            ::pthread_attr_getstacksize(&attr, &stack);
            ::pthread_attr_destroy(&attr);
            allBlocked = Blocked(SIGTERM) && Blocked(SIGUSR1) && Blocked(SIGINT);
            return 0u;
        });
        probe.Start(c.given);
        // Joining before the checks makes the body's writes to the captured locals visible on this
        // thread.
        probe.Join();
        EXPECT_STREQ(name, c.seen);
#if !defined(__SANITIZE_THREAD__)  // whose runtime enlarges stacks
        EXPECT_EQ(stack, 262144u) << c.given;
#endif
        EXPECT_TRUE(allBlocked) << c.given;
    }
    EXPECT_FALSE(Blocked(SIGUSR1));  // the creator's mask is its own again
}

TEST(Thread, JoinByItselfReturnsAndOnlyAJoinedThreadStartsAgain) {
    std::atomic<int> runs{0};
    bool current = false;
    Probe probe([&](Probe& self) {
        // The count tells the first Start, which parks, from the second, which joins itself and
        // then throws.
        if (++runs == 1) {
            self.Park();
            return 0u;
        }
        self.Join();  // would wait for ever
        current = self.IsCurrentThread();
        throw std::runtime_error("ends the thread, not the process");
    });
    probe.Join();  // never started: nothing to wait for
    probe.Start("joins itself");
    EXPECT_TRUE(ThrownBy<exception::InvalidOperation>([&] { probe.Start(); }));
    probe.Release();
    // Release lets the parked first run return; Reset then readies the object so that the second
    // Start is accepted.
    probe.Reset();
    probe.Start();
    probe.Join();
    EXPECT_TRUE(current);
    // Once the thread has been joined there is no priority to read, so GetPriority throws.
    EXPECT_TRUE(ThrownBy<exception::InvalidOperation>([&] { probe.GetPriority(); }));
}

TEST(Thread, PriorityLevelsMapToPoliciesAndBack) {
    Probe probe([](Probe& self) { self.Park(); return 0u; });
    probe.Start("levels");
    // Levels run from 0 to 8 (see kCases), so -1 and 9 are refused as invalid arguments.
    for (int32_t level : {-1, 9}) EXPECT_TRUE(ThrownBy<exception::InvalidArgument>([&] { probe.SetPriority(level); }));
    if (ThrownBy<PosixError>([&] { probe.SetPriority(5); })) GTEST_SKIP() << "real-time policies need CAP_SYS_NICE";
    // The policy sits in the upper 16 bits and its priority in the lower 16: level 5 becomes
    // round-robin priority 10.
    EXPECT_EQ(probe.GetSchedParams(), static_cast<uint32_t>(SCHED_RR << 16 | 10));
    const struct { int policy, priority; int32_t level; } kCases[] = {
        {SCHED_OTHER, 0, 4}, {SCHED_RR, 1, 5},  {SCHED_RR, 15, 6},  {SCHED_RR, 20, 6},
        {SCHED_RR, 21, 7},   {SCHED_FIFO, 95, 7}, {SCHED_FIFO, 96, 8}, {SCHED_FIFO, 99, 8}};
    // Raw parameters map back to levels: OTHER gives 4, RR 1 gives 5, RR 15 to 20 give 6, RR 21
    // and FIFO 95 give 7, and FIFO 96 to 99 give 8.
    for (const auto& c : kCases) {
        probe.SetSchedParams(static_cast<uint32_t>(c.policy << 16 | c.priority));
        EXPECT_EQ(probe.GetPriority(), c.level) << c.policy << "/" << c.priority;
    }
}

}  // namespace
}  // namespace qel::fnd::osdep
