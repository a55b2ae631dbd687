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

class Probe : public Thread {
public:
    explicit Probe(std::function<uint32_t()> body) : body_(std::move(body)) {}
    ~Probe() override { Join(); }

private:
    uint32_t Run() override { return body_(); }
    std::function<uint32_t()> body_;
};

void Release(std::atomic<bool>& release) {
    release = true;
    release.notify_all();
}

TEST(Thread, NewThreadGetsItsShortenedNameTheDefaultStackAndNoSignals) {
    const struct { const char* given; const char* seen; } kNames[] = {
        {"exactly 15 char", "exactly_15_char"}, {"dns sd announcer", "dns_sd...ouncer"}, {"sixteen letters!", "sixtee...tters!"}};
    for (const auto& c : kNames) {
        std::string seen;
        size_t stack = 0;
        bool allBlocked = false;
        Probe probe([&] {
            char name[16] = {};
            ::prctl(PR_GET_NAME, name, 0, 0, 0);
            seen = name;
            pthread_attr_t attr;
            ::pthread_getattr_np(::pthread_self(), &attr);
            ::pthread_attr_getstacksize(&attr, &stack);
            ::pthread_attr_destroy(&attr);
            sigset_t mask;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            allBlocked = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGUSR1) && sigismember(&mask, SIGINT);
            return 0u;
        });
        probe.Start(c.given);
        probe.Join();
        EXPECT_EQ(seen, c.seen);
#if defined(__SANITIZE_THREAD__)
        EXPECT_GE(stack, 262144u) << c.given;  // the sanitizer's runtime enlarges stacks
#else
        EXPECT_EQ(stack, 262144u) << c.given;
#endif
        EXPECT_TRUE(allBlocked) << c.given;
    }
    sigset_t mine;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGUSR1));  // the creator's mask is its own again
}

TEST(Thread, JoinByItselfReturnsAndOnlyAJoinedThreadStartsAgain) {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    Probe probe([&] {
        ++runs;
        if (runs == 2) throw std::runtime_error("ends the thread, not the process");
        release.wait(false);  // blocks: a real-time spinner would hog a core
        return 0u;
    });
    probe.Join();  // never started: nothing to wait for
    probe.Start("joins itself");
    EXPECT_NE(ThrownBy<exception::InvalidOperation>([&] { probe.Start(); }), std::nullopt);
    Release(release);
    probe.Reset();
    probe.Start();
    probe.Join();
    EXPECT_EQ(runs, 2);
    EXPECT_NE(ThrownBy<exception::InvalidOperation>([&] { probe.GetPriority(); }), std::nullopt);

    // A Join from the thread itself would wait for ever.
    bool current = false;
    Probe* self = nullptr;
    Probe joiner([&] {
        self->Join();
        current = self->IsCurrentThread();
        return 0u;
    });
    self = &joiner;
    joiner.Start();
    joiner.Join();
    EXPECT_TRUE(current);
}

TEST(Thread, PriorityLevelsMapToPoliciesAndBack) {
    std::atomic<bool> release{false};
    Probe probe([&] {
        release.wait(false);  // blocks: a real-time spinner would hog a core
        return 0u;
    });
    probe.Start("levels");
    for (int32_t level : {-1, 9}) {
        EXPECT_NE(ThrownBy<exception::InvalidArgument>([&] { probe.SetPriority(level); }), std::nullopt) << level;
    }
    auto packed = [](int policy, int priority) { return static_cast<uint32_t>(policy << 16 | priority); };
    if (ThrownBy<PosixError>([&] { probe.SetPriority(5); })) {
        Release(release);
        GTEST_SKIP() << "real-time policies need CAP_SYS_NICE";
    }
    EXPECT_EQ(probe.GetSchedParams(), packed(SCHED_RR, 10));
    const struct { uint32_t params; int32_t level; } kCases[] = {
        {packed(SCHED_OTHER, 0), 4}, {packed(SCHED_RR, 1), 5},  {packed(SCHED_RR, 15), 6}, {packed(SCHED_RR, 20), 6},
        {packed(SCHED_RR, 21), 7},   {packed(SCHED_FIFO, 95), 7}, {packed(SCHED_FIFO, 96), 8}, {packed(SCHED_FIFO, 99), 8}};
    for (const auto& c : kCases) {
        probe.SetSchedParams(c.params);
        EXPECT_EQ(probe.GetPriority(), c.level) << std::hex << c.params;
    }
    Release(release);
}

}  // namespace
}  // namespace qel::fnd::osdep
