// The foundation's thread: a named thread with a chosen stack size and
// priority level, whose subclass supplies Run.
#pragma once

#include <cstdint>
#include <memory>

namespace qel::fnd::osdep {

/// Derive, implement Run, call Start; Join or Reset before starting again.
/// The new thread runs with every signal blocked, so that the host's signal
/// handlers run on the host's own threads only.
class Thread {
public:
    /// Priority levels 0 to 8: 0 to 4 are the normal time-shared policy,
    /// 5 and 6 round-robin real time (priorities 10, 20), 7 and 8 first-in
    /// first-out real time (95, 99).
    static constexpr int32_t kLevelCount = 9;

    Thread();
    /// Owners join before destroying, and never destroy the object from its
    /// own thread. A thread still running is joined here as a last resort,
    /// so that it never runs on freed locks; the subclass's members are gone
    /// by then.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Starts Run on a new thread named `name` (may be null; a name of more
    /// than 15 characters keeps its first and last six around "...", spaces
    /// become "_"), with a usable stack of `stackSize` bytes (0: 256 KiB).
    /// Throws exception::InvalidOperation while a thread started earlier has
    /// not been joined, and PosixError ("osdep/Thread") when the stack size
    /// is refused or the thread cannot be created.
    void Start(const char* name = nullptr, uint32_t stackSize = 0);
    /// Waits for the thread to end. Returns at once when nothing runs, when
    /// it was joined already, or when called by the thread itself.
    void Join();
    /// Lets the thread end on its own, never joined: for a thread stuck in a
    /// call nobody can cut short. The object must then outlive the thread.
    void Detach();
    /// Join; then the object may be started again.
    void Reset();
    bool IsCurrentThread() const;

    /// The policy in the upper and the priority in the lower 16 bits. Only
    /// while a started thread has not been joined: otherwise
    /// exception::InvalidOperation. A refusal by the system throws PosixError.
    void SetSchedParams(uint32_t packed);
    uint32_t GetSchedParams();
    /// Level 0 to 8 (above); any other throws exception::InvalidArgument.
    void SetPriority(int32_t level);
    /// The level whose parameters match the thread's: 4 for the normal
    /// policy, else the first of levels 0 to 6 whose priority is not below
    /// the thread's, 8 above level 7's priority, otherwise 7.
    int32_t GetPriority();

protected:
    /// The thread's work; its result is the thread's exit value. An
    /// exception ends the thread, not the process.
    virtual uint32_t Run() = 0;

private:
    struct Record;  // keeps <pthread.h> out of this header
    static void* Entry(void* start);
    template <typename F>
    auto OnRunningThread(F&& call);
    std::unique_ptr<Record> record_;
};

}  // namespace qel::fnd::osdep
