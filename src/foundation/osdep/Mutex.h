// A named mutex shared by every process of the machine: a lock file in the
// shared lock directory, held with flock.
#pragma once

#include <memory>

#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

/// Objects of one name exclude each other across processes and threads. The
/// file lock belongs to the process as a whole: taken by its first
/// acquisition and released by its last release. A thread may nest Lock and
/// TryLock through the same object; nesting through a second object of the
/// same name waits for itself, because each object has a descriptor of its
/// own and flock locks of two descriptors exclude each other.
class Mutex {
public:
    /// Opens (creating) the lock file "qel_fnd_osdep_Mutex" + `name` in
    /// LockDirectory(). Throws what OpenLockFile throws: a name holding "/"
    /// is refused.
    explicit Mutex(const WString& name);
    /// Releases what the calling thread still holds through this object and
    /// closes the file, which stays on disk.
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Waits for the lock. A failed flock throws PosixError ("osdep/Mutex")
    /// and leaves the mutex unheld.
    void Lock();
    /// True when acquired; false, never an exception, when busy.
    bool TryLock();
    /// Does nothing unless the calling thread holds the lock through this
    /// object, so that a stray Unlock cannot release the file lock under
    /// another thread.
    void Unlock();

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

}  // namespace qel::fnd::osdep
