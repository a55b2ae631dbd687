// Thread over POSIX threads: names through prctl, stack sizes, real-time
// priority levels, and a start that hands the new thread a blocked signal mask.
#include "foundation/osdep/Thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <atomic>
#include <string>

#include "foundation/Exception.h"
#include "foundation/Status.h"
#include "foundation/osdep/RecursiveCriticalSection.h"

namespace qel::fnd::osdep {

namespace {

constexpr const char* kModule = "osdep/Thread";
constexpr size_t kDefaultStackSize = 0x40000;
// The longest name the kernel keeps (16 bytes with the terminating NUL).
constexpr size_t kMaxNameLength = 15;

constexpr uint32_t Pack(int policy, int priority) {
    return (static_cast<uint32_t>(policy) << 16) | (static_cast<uint32_t>(priority) & 0xFFFFu);
}

// The kernel cuts a long name at 15 bytes, losing the end that tells
// numbered threads apart; keep both ends instead.
std::string ShortName(const char* name) {
    std::string text(name);
    if (text.size() > kMaxNameLength) text = text.substr(0, 6) + "..." + text.substr(text.size() - 6);
    for (char& c : text) {
        if (c == ' ') c = '_';
    }
    return text;
}

struct StartRecord {
    Thread* thread;
    std::string name;
    bool named;
};

}  // namespace

struct Thread::Record {
    // Cleared once joined, so that a later thread given the same id is not
    // taken for this one. Atomic: IsCurrentThread reads it without a lock.
    std::atomic<pthread_t> handle{};
    uint32_t joined = 0;
    // Guards started, joined and the writes of handle. Never taken by the
    // thread itself while a Join may be waiting for it under this lock.
    RecursiveCriticalSection stateLock;
    RecursiveCriticalSection runLock;
    std::atomic<int32_t> policy{SCHED_OTHER};  // last read or set, by any thread
    uint32_t started = 0;
    uint32_t levels[kLevelCount] = {0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    Pack(SCHED_RR, 10),
                                    Pack(SCHED_RR, 20),
                                    Pack(SCHED_FIFO, 95),
                                    Pack(SCHED_FIFO, 99)};

    bool Running() const { return started && !joined; }
};

Thread::Thread() : record_(std::make_unique<Record>()) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        int policy = SCHED_OTHER;
        if (pthread_attr_getschedpolicy(&attr, &policy) == 0) record_->policy.store(policy);
        pthread_attr_destroy(&attr);
    }
}

Thread::~Thread() {
    // Without this a running thread would go on using the freed locks.
    Join();
}

void Thread::Start(const char* name, uint32_t stackSize) {
    Record& r = *record_;
    Hold state(r.stateLock);
    // A second thread would overwrite the handle of the first, which could
    // then never be joined.
    if (r.Running()) throw exception::InvalidOperation(kModule, __LINE__);

    auto start = std::make_unique<StartRecord>(StartRecord{this, name ? ShortName(name) : std::string(), name != nullptr});
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) throw PosixError(kModule, __LINE__, PosixError::Describe(rc), rc);
    if (stackSize != 0) {
        // The guard page comes out of the stack size; add it so the caller
        // gets the usable size asked for.
        size_t guard = 0;
        if (pthread_attr_getguardsize(&attr, &guard) != 0 || guard > 0xFFFFFFFFu - stackSize) guard = 0;
        rc = pthread_attr_setstacksize(&attr, stackSize + guard);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            throw PosixError(kModule, __LINE__, PosixError::Describe(rc), rc);
        }
    } else {
        pthread_attr_setstacksize(&attr, kDefaultStackSize);
    }

    // The new thread inherits the creator's mask: blocking everything around
    // the creation leaves no moment at which a signal could reach it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    r.runLock.Lock();  // the new thread waits on it until the handle is stored
    r.started = 1;
    r.joined = 0;
    pthread_t handle{};
    rc = pthread_create(&handle, &attr, &Thread::Entry, start.get());
    if (rc == 0) {
        r.handle.store(handle, std::memory_order_relaxed);
        start.release();  // the new thread frees it
    } else {
        r.started = 0;
    }
    r.runLock.Unlock();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw PosixError(kModule, __LINE__, PosixError::Describe(rc), rc);
}

void* Thread::Entry(void* arg) {
    Thread* self;
    {
        std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(arg));
        if (start->named) ::prctl(PR_SET_NAME, start->name.c_str(), 0, 0, 0);
        self = start->thread;
    }
    RecursiveCriticalSection& runLock = self->record_->runLock;
    runLock.Lock();
    uint32_t result = static_cast<uint32_t>(kStatusFail);
    try {
        result = self->Run();
    } catch (abi::__forced_unwind&) {
        runLock.Unlock();  // cancellation must unwind to its end
        throw;
    } catch (...) {
        // This thread belongs to no caller who could handle the failure.
    }
    runLock.Unlock();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

void Thread::Join() {
    if (IsCurrentThread()) return;
    Record& r = *record_;
    Hold state(r.stateLock);
    if (r.Running()) {
        pthread_join(r.handle.load(std::memory_order_relaxed), nullptr);
        r.joined = 1;
        r.handle.store(pthread_t{}, std::memory_order_relaxed);
    }
}

void Thread::Detach() {
    if (IsCurrentThread()) return;
    Record& r = *record_;
    Hold state(r.stateLock);
    if (r.Running() && pthread_detach(r.handle.load(std::memory_order_relaxed)) == 0) {
        r.joined = 1;
        r.handle.store(pthread_t{}, std::memory_order_relaxed);
    }
}

void Thread::Reset() {
    // The thread itself cannot be joined by itself: it stays the one to join.
    if (IsCurrentThread()) return;
    Record& r = *record_;
    Hold state(r.stateLock);
    Join();
    r.started = 0;
}

bool Thread::IsCurrentThread() const {
    return pthread_equal(record_->handle.load(std::memory_order_relaxed), pthread_self()) != 0;
}

template <typename F>
auto Thread::OnRunningThread(F&& call) {
    Record& r = *record_;
    // The thread itself is running by definition, and must not wait for
    // stateLock, which a Join may hold while waiting for it.
    if (IsCurrentThread()) return call(r.handle.load(std::memory_order_relaxed));
    Hold state(r.stateLock);
    if (!r.Running()) throw exception::InvalidOperation(kModule, __LINE__);
    return call(r.handle.load(std::memory_order_relaxed));
}

void Thread::SetSchedParams(uint32_t packed) {
    const int policy = static_cast<int>(packed >> 16);
    sched_param param{};
    param.sched_priority = static_cast<int>(packed & 0xFFFFu);
    const int rc = OnRunningThread([&](pthread_t handle) { return pthread_setschedparam(handle, policy, &param); });
    if (rc != 0) throw PosixError(kModule, __LINE__, PosixError::Describe(rc), rc);
    record_->policy.store(policy, std::memory_order_relaxed);
}

uint32_t Thread::GetSchedParams() {
    int policy = SCHED_OTHER;
    sched_param param{};
    const int rc = OnRunningThread([&](pthread_t handle) { return pthread_getschedparam(handle, &policy, &param); });
    if (rc != 0) throw PosixError(kModule, __LINE__, PosixError::Describe(rc), rc);
    record_->policy.store(policy, std::memory_order_relaxed);
    return Pack(policy, param.sched_priority);
}

void Thread::SetPriority(int32_t level) {
    if (level < 0 || level >= kLevelCount) throw exception::InvalidArgument(kModule, __LINE__);
    SetSchedParams(record_->levels[level]);
}

int32_t Thread::GetPriority() {
    const uint32_t packed = GetSchedParams();
    if ((packed >> 16) == SCHED_OTHER) return 4;
    const uint32_t priority = packed & 0xFFFFu;
    const uint32_t* levels = record_->levels;
    for (int32_t level = 0; level < 7; ++level) {
        if ((levels[level] & 0xFFFFu) >= priority) return level;
    }
    return priority > (levels[7] & 0xFFFFu) ? 8 : 7;
}

}  // namespace qel::fnd::osdep
