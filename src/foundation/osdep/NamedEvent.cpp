// Named events on System V semaphores. Semaphores come from sets of 128; a
// set file per set records which slots are taken and by whose lock file, an
// event's lock file names its set and slot, and flock on both files tells
// which process is the last user. Every read-modify-write of these files
// happens under the named mutex "qel_fnd_osdep_NamedEvent_StateFileMutex".
#include "foundation/osdep/NamedEvent.h"

#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "foundation/Exception.h"
#include "foundation/osdep/LockFiles.h"
#include "foundation/osdep/Mutex.h"
#include "foundation/osdep/ProcessStatics.h"
#include "foundation/osdep/RecursiveCriticalSection.h"

namespace qel::fnd::osdep {

namespace {

constexpr const char* kModule = "osdep/NamedEvent";

// The set file, in host byte order; other processes read it as laid out here.
constexpr uint32_t kSetMagic = 0x15E35E31u;
constexpr off_t kMagicAt = 0, kReadyAt = 5, kSlotCountAt = 6, kFreeCountAt = 10, kFirstFreeAt = 14, kRecordsAt = 18;
constexpr uint32_t kSlotCount = 128;
constexpr off_t kRecordSize = 10;  // in use (1), manual reset (1), next free or owner key (8)
constexpr size_t kSetFileSize = kRecordsAt + kRecordSize * kSlotCount;
// The event's lock file: reserved (1), set number (4), slot (4).
constexpr off_t kEventSetAt = 1, kEventSlotAt = 5;
// Allocation looks no further: on a machine where no semaphore set can be
// made, an unbounded search would go on creating set files.
constexpr uint32_t kMaxSets = 64;
// A file another process holds exclusively is being built or torn down;
// that takes milliseconds, so waiting longer means something is stuck.
constexpr int kRoleAttempts = 500;

[[noreturn]] void Fail(int32_t line, int error) { throw PosixError(kModule, line, PosixError::Describe(error), error); }

class HoldMutex {
public:
    explicit HoldMutex(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~HoldMutex() { mutex_.Unlock(); }
    HoldMutex(const HoldMutex&) = delete;
    HoldMutex& operator=(const HoldMutex&) = delete;

private:
    Mutex& mutex_;
};

bool ReadAt(int fd, off_t at, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // a short file is a file nobody finished
        bytes += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAt(int fd, off_t at, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

template <typename T>
bool Read(int fd, off_t at, T& value) {
    return ReadAt(fd, at, &value, sizeof value);
}

template <typename T>
void Write(int32_t line, int fd, off_t at, const T& value) {
    if (!WriteAt(fd, at, &value, sizeof value)) Fail(line, errno != 0 ? errno : EIO);
}

// What ftok(path, 1) gives for the file behind `fd`. Taken from the open
// file rather than the path, which another user could swap in between.
bool KeyOf(int fd, key_t& key) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    key = static_cast<key_t>((1u << 24) | ((static_cast<uint32_t>(info.st_dev) & 0xFFu) << 16) |
                             (static_cast<uint32_t>(info.st_ino) & 0xFFFFu));
    return true;
}

enum class Role { kCreator, kJoiner };

// Exclusive means no other process has the file: this one builds what it
// describes. Shared means it exists already and is joined.
Role TakeRole(int fd) {
    for (int attempt = 0; attempt < kRoleAttempts; ++attempt) {
        if (FlockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return Role::kCreator;
        if (errno != EWOULDBLOCK) Fail(__LINE__, errno);
        if (FlockRetrying(fd, LOCK_SH | LOCK_NB) == 0) return Role::kJoiner;
        if (errno != EWOULDBLOCK) Fail(__LINE__, errno);
        struct timespec left = {0, 1000000};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    Fail(__LINE__, EWOULDBLOCK);
}

union SemArgument {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Nanoseconds: whole milliseconds would let a wait end up to one early.
int64_t MonotonicNanoseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class SemaphoreSet;

}  // namespace

// One per process. Lock order: lock, then stateFileMutex; the statics' lock
// is held by every open and every last release, so the maps never show an
// object that is being destroyed.
class NamedEventGlobalStatics : public RefCountedThreadSafePolicy {
public:
    RecursiveCriticalSection lock;
    Mutex stateFileMutex{WString(L"qel_fnd_osdep_NamedEvent_StateFileMutex")};
    std::map<uint32_t, SemaphoreSet*> sets;
    std::map<WString, EventData*> events;
};

namespace {

Ref<NamedEventGlobalStatics> Statics() {
    return Ref<NamedEventGlobalStatics>::Share(ProcessStatics<NamedEventGlobalStatics>());
}

// One System V semaphore set and its file, shared (flock LOCK_SH) while any
// event of the process uses one of its slots.
class SemaphoreSet : public RefCountedCriticalSectionPolicy {
public:
    SemaphoreSet(Ref<NamedEventGlobalStatics> statics, uint32_t number)
        : RefCountedCriticalSectionPolicy(statics->lock), statics_(std::move(statics)), number_(number) {
        statics_->sets[number_] = this;
    }
    ~SemaphoreSet() override;

    // Under the statics lock and the state-file mutex.
    void Prepare();
    bool Usable() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    int SemId() const { return semid_; }
    uint32_t Number() const { return number_; }

    // The slot's record, when the set is ready and the slot is in use by
    // the lock file with `key` for the same kind of reset.
    bool OwnedBy(int32_t slot, bool manualReset, key_t key) const;

private:
    Ref<NamedEventGlobalStatics> statics_;
    uint32_t number_;
    int fd_ = -1;
    int semid_ = -1;
    NString path_;
};

SemaphoreSet::~SemaphoreSet() {
    if (fd_ >= 0) {
        HoldMutex state(statics_->stateFileMutex);
        if (FlockRetrying(fd_, LOCK_EX | LOCK_NB) == 0) {
            // The last user on the machine: nothing can be waiting on the set.
            const uint8_t notReady = 0;
            WriteAt(fd_, kReadyAt, &notReady, 1);
            if (::semctl(semid_, 0, IPC_RMID) == 0) {
                while (::unlink(path_.CStr()) != 0 && errno == EINTR) {
                }
            }
        }
        FlockRetrying(fd_, LOCK_UN);
        ::close(fd_);
    }
    statics_->sets.erase(number_);
}

void SemaphoreSet::Prepare() {
    WString fileName(L"qel_fnd_osdep_NamedEvent_sem_");
    fileName.Append(std::to_wstring(number_).c_str());
    try {
        LockFile file = OpenLockFile(fileName);
        fd_ = file.fd;
        path_ = file.path;
    } catch (const PosixError&) {
        return;  // allocation moves on to the next set
    }
    bool ready = false;
    try {
        key_t key;
        if (KeyOf(fd_, key)) {
            if (TakeRole(fd_) == Role::kJoiner) {
                uint32_t magic = 0, slots = 0;
                uint8_t readyFlag = 0;
                // Only the layout written here is attached: a slot count from
                // the file is never trusted for the semaphore calls.
                if (Read(fd_, kMagicAt, magic) && Read(fd_, kReadyAt, readyFlag) && Read(fd_, kSlotCountAt, slots) &&
                    magic == kSetMagic && readyFlag == 1 && slots == kSlotCount) {
                    semid_ = ::semget(key, static_cast<int>(kSlotCount), 0777);
                    ready = semid_ >= 0;
                }
            } else {
                char image[kSetFileSize] = {};
                std::memcpy(image + kMagicAt, &kSetMagic, 4);
                std::memcpy(image + kSlotCountAt, &kSlotCount, 4);
                std::memcpy(image + kFreeCountAt, &kSlotCount, 4);
                for (uint32_t i = 0; i < kSlotCount; ++i) {
                    const int64_t next = i + 1 < kSlotCount ? static_cast<int64_t>(i + 1) : -1;
                    std::memcpy(image + kRecordsAt + kRecordSize * i + 2, &next, 8);
                }
                if (WriteAt(fd_, 0, image, sizeof image)) {
                    semid_ = ::semget(key, static_cast<int>(kSlotCount), IPC_CREAT | IPC_EXCL | 0777);
                    // Left by a process that died: its semaphores are reused.
                    if (semid_ < 0 && errno == EEXIST) semid_ = ::semget(key, static_cast<int>(kSlotCount), 0777);
                    const uint8_t readyFlag = 1;
                    ready = semid_ >= 0 && WriteAt(fd_, kReadyAt, &readyFlag, 1) && FlockRetrying(fd_, LOCK_SH) == 0;
                }
            }
        }
    } catch (const PosixError&) {
    }
    if (!ready) {
        FlockRetrying(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

bool SemaphoreSet::OwnedBy(int32_t slot, bool manualReset, key_t key) const {
    if (!Usable() || slot < 0 || static_cast<uint32_t>(slot) >= kSlotCount) return false;
    uint8_t ready = 0, record[kRecordSize] = {};
    int64_t owner = 0;
    if (!Read(fd_, kReadyAt, ready) || !ReadAt(fd_, kRecordsAt + kRecordSize * slot, record, sizeof record)) {
        return false;
    }
    std::memcpy(&owner, record + 2, 8);
    return ready == 1 && record[0] == 1 && record[1] == (manualReset ? 1 : 0) && owner == static_cast<int64_t>(key);
}

// The process's set `number`, prepared when new. Under the statics lock and
// the state-file mutex.
Ref<SemaphoreSet> LookupSet(const Ref<NamedEventGlobalStatics>& statics, uint32_t number) {
    auto found = statics->sets.find(number);
    if (found != statics->sets.end()) return Ref<SemaphoreSet>::Share(found->second);
    auto set = Ref<SemaphoreSet>::Adopt(new SemaphoreSet(statics, number));
    set->Prepare();
    return set;
}

}  // namespace

// The process's object of one event name.
class EventData : public RefCountedCriticalSectionPolicy {
public:
    EventData(Ref<NamedEventGlobalStatics> statics, const WString& name, bool manualReset)
        : RefCountedCriticalSectionPolicy(statics->lock), statics_(std::move(statics)), name_(name),
          manualReset_(manualReset) {
        statics_->events[name_] = this;
    }
    ~EventData() override;

    // Under the statics lock.
    void Create(bool initialState);

    bool ManualReset() const { return manualReset_; }
    void SetValue(int value);
    int Value() const;
    bool Wait(uint32_t timeoutMs);

private:
    enum class Outcome { kObtained, kBusy, kInterrupted };
    // One semop; kBusy when it would block (IPC_NOWAIT) or timed out.
    Outcome Attempt(short flags, const struct timespec* timeout);
    bool Adopt(uint32_t setNumber, int32_t slot, key_t key);

    Ref<NamedEventGlobalStatics> statics_;
    WString name_;
    NString path_;
    int fd_ = -1;
    Ref<SemaphoreSet> set_;
    int32_t slot_ = -1;
    bool manualReset_;
};

bool EventData::Adopt(uint32_t setNumber, int32_t slot, key_t key) {
    // The numbers come from a file any local user can write: a set number
    // beyond the bound must not make this process create that set.
    if (setNumber == 0 || setNumber > kMaxSets) return false;
    Ref<SemaphoreSet> set = LookupSet(statics_, setNumber);
    if (!set->OwnedBy(slot, manualReset_, key)) return false;
    set_ = std::move(set);
    slot_ = slot;
    return true;
}

void EventData::Create(bool initialState) {
    // The mutex comes before the lock file is even opened: a process that
    // opened it first could find it unlinked by the last user closing in
    // between, and would then build an event nobody else can find.
    HoldMutex state(statics_->stateFileMutex);
    WString fileName(L"qel_fnd_osdep_NamedEvent_lockfile_");
    fileName.Append(name_);
    LockFile file = OpenLockFile(fileName);
    fd_ = file.fd;
    path_ = file.path;
    key_t key;
    if (!KeyOf(fd_, key)) Fail(__LINE__, errno);
    const Role role = TakeRole(fd_);
    uint32_t setNumber = 0;
    int32_t slot = -1;
    const bool recorded = Read(fd_, kEventSetAt, setNumber) && Read(fd_, kEventSlotAt, slot);
    if (role == Role::kJoiner) {
        // Another process has the event: its slot must check out, or the two
        // would not share a semaphore. A different kind of reset lands here.
        if (!recorded || !Adopt(setNumber, slot, key)) Fail(__LINE__, EINVAL);
        return;
    }
    // A lock file left by a process that died still names a valid slot.
    if (!recorded || !Adopt(setNumber, slot, key)) {
        for (uint32_t number = 1; number <= kMaxSets && !set_; ++number) {
            Ref<SemaphoreSet> set = LookupSet(statics_, number);
            uint8_t ready = 0, record[kRecordSize] = {};
            uint32_t freeCount = 0, first = 0;
            int64_t next = 0;
            if (!set->Usable() || !Read(set->Fd(), kReadyAt, ready) || ready != 1 ||
                !Read(set->Fd(), kFreeCountAt, freeCount) || freeCount == 0 ||
                !Read(set->Fd(), kFirstFreeAt, first) || first >= kSlotCount ||
                !ReadAt(set->Fd(), kRecordsAt + kRecordSize * first, record, sizeof record) || record[0] != 0) {
                continue;
            }
            std::memcpy(&next, record + 2, 8);
            if (next != -1 && (next < 0 || next >= kSlotCount)) continue;  // a broken free list
            const int fd = set->Fd();
            const uint8_t header[9] = {0};
            Write(__LINE__, fd_, 0, header);
            Write(__LINE__, fd_, kEventSetAt, number);
            Write(__LINE__, fd_, kEventSlotAt, first);
            const int64_t owner = static_cast<int64_t>(key);
            record[0] = 1;
            record[1] = manualReset_ ? 1 : 0;
            std::memcpy(record + 2, &owner, 8);
            if (!WriteAt(fd, kRecordsAt + kRecordSize * first, record, sizeof record)) Fail(__LINE__, errno);
            set_ = std::move(set);
            slot_ = static_cast<int32_t>(first);
            Write(__LINE__, fd, kFreeCountAt, freeCount - 1);
            Write(__LINE__, fd, kFirstFreeAt, static_cast<uint32_t>(next));
        }
        if (!set_) Fail(__LINE__, ENOSPC);
    }
    SetValue(manualReset_ != initialState ? 1 : 0);
    if (FlockRetrying(fd_, LOCK_SH) != 0) Fail(__LINE__, errno);
}

EventData::~EventData() {
    if (fd_ >= 0) {
        HoldMutex state(statics_->stateFileMutex);
        if (FlockRetrying(fd_, LOCK_EX | LOCK_NB) == 0) {
            // The last user on the machine. The slot goes back to the head
            // of the free list, and only if it is still this event's.
            key_t key;
            if (set_ && KeyOf(fd_, key) && set_->OwnedBy(slot_, manualReset_, key)) {
                const int fd = set_->Fd();
                uint32_t freeCount = 0, first = 0;
                if (Read(fd, kFreeCountAt, freeCount) && Read(fd, kFirstFreeAt, first)) {
                    uint8_t record[kRecordSize] = {};
                    const int64_t next = first < kSlotCount ? static_cast<int64_t>(first) : -1;
                    std::memcpy(record + 2, &next, 8);
                    const uint32_t slot = static_cast<uint32_t>(slot_);
                    if (WriteAt(fd, kRecordsAt + kRecordSize * slot_, record, sizeof record)) {
                        WriteAt(fd, kFreeCountAt, &++freeCount, 4);
                        WriteAt(fd, kFirstFreeAt, &slot, 4);
                    }
                }
            }
            while (::unlink(path_.CStr()) != 0 && errno == EINTR) {
            }
        }
        FlockRetrying(fd_, LOCK_UN);
        ::close(fd_);
    }
    auto found = statics_->events.find(name_);
    if (found != statics_->events.end() && found->second == this) statics_->events.erase(found);
    set_.Reset();
}

void EventData::SetValue(int value) {
    SemArgument argument{};
    argument.val = value;
    if (::semctl(set_->SemId(), slot_, SETVAL, argument) != 0) Fail(__LINE__, errno);
}

int EventData::Value() const {
    const int value = ::semctl(set_->SemId(), slot_, GETVAL);
    if (value < 0) Fail(__LINE__, errno);
    return value;
}

EventData::Outcome EventData::Attempt(short flags, const struct timespec* timeout) {
    // An auto-reset wait takes the semaphore; a manual-reset one waits for 0.
    struct sembuf operation {};
    operation.sem_num = static_cast<unsigned short>(slot_);
    operation.sem_op = manualReset_ ? 0 : -1;
    operation.sem_flg = flags;
    const int r = timeout ? ::semtimedop(set_->SemId(), &operation, 1, timeout)
                          : ::semop(set_->SemId(), &operation, 1);
    if (r == 0) return Outcome::kObtained;
    if (errno == EAGAIN) return Outcome::kBusy;
    if (errno == EINTR) return Outcome::kInterrupted;
    Fail(__LINE__, errno);
}

bool EventData::Wait(uint32_t timeoutMs) {
    Outcome outcome;
    if (timeoutMs == 0 || timeoutMs == NamedEvent::kInfinite) {
        do {
            outcome = Attempt(timeoutMs == 0 ? IPC_NOWAIT : 0, nullptr);
        } while (outcome == Outcome::kInterrupted);
        return outcome == Outcome::kObtained;
    }
    // A signal must not restart the wait with its full time, nor end it.
    const int64_t start = MonotonicNanoseconds();
    const int64_t limit = static_cast<int64_t>(timeoutMs) * 1000000;
    int64_t left = limit;
    for (;;) {
        struct timespec timeout {};
        timeout.tv_sec = static_cast<time_t>(left / 1000000000);
        timeout.tv_nsec = static_cast<long>(left % 1000000000);
        outcome = Attempt(0, &timeout);
        if (outcome != Outcome::kInterrupted) return outcome == Outcome::kObtained;
        const int64_t elapsed = MonotonicNanoseconds() - start;
        if (elapsed >= limit) {
            do {
                outcome = Attempt(IPC_NOWAIT, nullptr);
            } while (outcome == Outcome::kInterrupted);
            return outcome == Outcome::kObtained;
        }
        left = limit - elapsed;
    }
}

NamedEvent::NamedEvent() = default;
NamedEvent::NamedEvent(Ref<EventData> data) : data_(std::move(data)) {}
NamedEvent::NamedEvent(const NamedEvent& other) = default;
NamedEvent::NamedEvent(NamedEvent&& other) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent other) noexcept {
    std::swap(data_, other.data_);
    return *this;
}
NamedEvent::~NamedEvent() = default;

NamedEvent NamedEvent::Open(const WString& name, bool manualReset, bool initialState) {
    Ref<NamedEventGlobalStatics> statics = Statics();
    Hold lock(statics->lock);
    auto found = statics->events.find(name);
    if (found != statics->events.end()) {
        if (found->second->ManualReset() != manualReset) Fail(__LINE__, EINVAL);
        return NamedEvent(Ref<EventData>::Share(found->second));
    }
    // A failed creation releases the half-built event, which gives back
    // whatever it had taken.
    auto data = Ref<EventData>::Adopt(new EventData(statics, name, manualReset));
    data->Create(initialState);
    return NamedEvent(std::move(data));
}

void NamedEvent::Set() { data_->SetValue(data_->ManualReset() ? 0 : 1); }
void NamedEvent::Reset() { data_->SetValue(data_->ManualReset() ? 1 : 0); }
bool NamedEvent::IsSet() const {
    const int value = data_->Value();
    return data_->ManualReset() ? value == 0 : value >= 1;
}
bool NamedEvent::Wait(uint32_t timeoutMs) { return data_->Wait(timeoutMs); }
void NamedEvent::Close() { data_.Reset(); }

}  // namespace qel::fnd::osdep
