// Named events that threads of several processes of the machine set, reset
// and wait on: one System V semaphore each, found through state files in the
// shared lock directory.
#pragma once

#include <cstdint>

#include "foundation/RefCounted.h"
#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

class EventData;

/// A counted reference to the process's object of one event name. An
/// auto-reset event releases one waiter per Set and is then not set; a
/// manual-reset event releases every waiter and stays set until Reset. The
/// event and its semaphore live while any process has the name open; the
/// last Close on the machine frees its slot and removes the lock file, and
/// the last user of a semaphore set removes the set and its file. A process
/// that dies with the event open leaves its slot to the next one to open the
/// name. Failures of the semaphore calls throw PosixError ("osdep/NamedEvent").
class NamedEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    NamedEvent();
    /// Opens `name`, creating the event with `initialState` when no process
    /// has it open. A name open with the other kind of reset throws
    /// PosixError with EINVAL; a name holding "/" throws
    /// exception::InvalidArgument; no free semaphore in the first 64 sets
    /// throws PosixError with ENOSPC.
    static NamedEvent Open(const WString& name, bool manualReset, bool initialState);
    NamedEvent(const NamedEvent& other);
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent other) noexcept;
    ~NamedEvent();

    void Set();
    void Reset();
    bool IsSet() const;
    /// True when the event was obtained, false when `timeoutMs` passed
    /// first (0: no wait; kInfinite: no limit). The time is measured on the
    /// monotonic clock and a wait interrupted by a signal waits only for what
    /// is left of it.
    bool Wait(uint32_t timeoutMs);
    /// Drops this reference; a closed handle may only be destroyed or assigned.
    void Close();
    bool IsOpen() const noexcept { return static_cast<bool>(data_); }

private:
    explicit NamedEvent(Ref<EventData> data);
    Ref<EventData> data_;
};

}  // namespace qel::fnd::osdep
