// The reference-count policies' releases, which delete their object.
#include "foundation/RefCounted.h"

#include "foundation/osdep/RecursiveCriticalSection.h"

namespace qel::fnd {

uint32_t RefCountedThreadUnsafePolicy::Release() {
    const uint32_t count = --count_;
    if (count == 0) delete this;
    return count;
}

uint32_t RefCountedCriticalSectionPolicy::AddRef() {
    lock_.Lock();
    const uint32_t count = ++count_;
    lock_.Unlock();
    return count;
}

uint32_t RefCountedCriticalSectionPolicy::Release() {
    // The lock is the owner's: it outlives this object, so it can still be
    // unlocked after the delete.
    osdep::RecursiveCriticalSection& lock = lock_;
    lock.Lock();
    const uint32_t count = --count_;
    if (count == 0) delete this;
    lock.Unlock();
    return count;
}

uint32_t RefCountedThreadSafePolicy::AddRef() {
    uint32_t seen = __atomic_load_n(&count_, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&count_, &seen, seen + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return seen + 1;
}

uint32_t RefCountedThreadSafePolicy::Release() {
    // Release order publishes this thread's writes to the object; the acquire
    // of the last release makes all of them visible before the delete.
    uint32_t seen = __atomic_load_n(&count_, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&count_, &seen, seen - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    if (seen == 1) delete this;
    return seen - 1;
}

}  // namespace qel::fnd
