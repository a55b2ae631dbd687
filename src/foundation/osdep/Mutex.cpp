// The named mutex: a per-name recursive lock inside the process in front of
// a flock on the name's lock file across processes.
#include "foundation/osdep/Mutex.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "foundation/Exception.h"
#include "foundation/RefCounted.h"
#include "foundation/osdep/LockFiles.h"
#include "foundation/osdep/ProcessStatics.h"
#include "foundation/osdep/RecursiveCriticalSection.h"

namespace qel::fnd::osdep {

namespace {

constexpr const char* kModule = "osdep/Mutex";

struct NameRecord {
    uint32_t users = 0;  // live Mutex objects of the name in this process
    uint32_t held = 0;   // acquisitions not yet released, all threads together
    std::unique_ptr<RecursiveCriticalSection> lock;
};

// Shared by every Mutex of the process. The process keeps one reference for
// ever, so the statics outlive any Mutex destroyed during exit.
class MutexGlobalStatics : public RefCountedThreadSafePolicy {
public:
    RecursiveCriticalSection lock;  // guards names and each record's counters
    std::map<WString, NameRecord> names;
};

Ref<MutexGlobalStatics> Statics() {
    return Ref<MutexGlobalStatics>::Share(ProcessStatics<MutexGlobalStatics>());
}

}  // namespace

struct Mutex::Record {
    int32_t fd = -1;
    WString name;
    Ref<MutexGlobalStatics> statics;
    NameRecord* entry = nullptr;  // map nodes stay put while users > 0
    // Acquisitions through this object by the thread that holds the name;
    // only that thread changes it.
    uint32_t depth = 0;
};

Mutex::Mutex(const WString& name) : record_(std::make_unique<Record>()) {
    Record& r = *record_;
    r.name = name;
    r.statics = Statics();
    WString fileName(L"qel_fnd_osdep_Mutex");
    fileName.Append(name);
    r.fd = OpenLockFile(fileName).fd;
    try {
        Hold statics(r.statics->lock);
        NameRecord& entry = r.statics->names[name];
        if (!entry.lock) entry.lock = std::make_unique<RecursiveCriticalSection>();
        ++entry.users;
        r.entry = &entry;
    } catch (...) {
        ::close(r.fd);
        throw;
    }
}

Mutex::~Mutex() {
    Record& r = *record_;
    while (r.depth > 0 && r.entry->lock->IsOwnedByCaller()) Unlock();
    {
        Hold statics(r.statics->lock);
        if (--r.entry->users == 0) r.statics->names.erase(r.name);
    }
    // Never repeated: Linux frees the descriptor even when close reports
    // EINTR, and a second close could hit one another thread just opened.
    ::close(r.fd);
}

void Mutex::Lock() {
    Record& r = *record_;
    r.entry->lock->Lock();
    if (FlockRetrying(r.fd, LOCK_EX) != 0) {
        const int error = errno;
        r.entry->lock->Unlock();
        throw PosixError(kModule, __LINE__, PosixError::Describe(error), error);
    }
    Hold statics(r.statics->lock);
    ++r.entry->held;
    ++r.depth;
}

bool Mutex::TryLock() {
    Record& r = *record_;
    if (!r.entry->lock->TryLock()) return false;
    if (FlockRetrying(r.fd, LOCK_EX | LOCK_NB) != 0) {
        r.entry->lock->Unlock();
        return false;
    }
    Hold statics(r.statics->lock);
    ++r.entry->held;
    ++r.depth;
    return true;
}

void Mutex::Unlock() {
    Record& r = *record_;
    // Only the holder may release, and only what it took through this
    // object: the file lock sits on this object's descriptor.
    if (!r.entry->lock->IsOwnedByCaller() || r.depth == 0) return;
    {
        Hold statics(r.statics->lock);
        if (r.entry->held > 0 && --r.entry->held == 0) FlockRetrying(r.fd, LOCK_UN);
    }
    --r.depth;
    r.entry->lock->Unlock();
}

}  // namespace qel::fnd::osdep
