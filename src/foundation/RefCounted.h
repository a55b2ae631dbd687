// Reference-count policies for objects shared between threads and handed out
// as counted references, and the counted reference that holds them.
#pragma once

#include <cstdint>
#include <utility>

namespace qel::fnd {

namespace osdep {
class RecursiveCriticalSection;
}

/// Base of the foundation's heap objects that delete themselves.
class DLLAlloced {
public:
    DLLAlloced() = default;
    virtual ~DLLAlloced() = default;
    DLLAlloced(const DLLAlloced&) = delete;
    DLLAlloced& operator=(const DLLAlloced&) = delete;
};

/// A plain counter for objects used by one thread at a time. A new object
/// holds the one reference of its creator; the release that brings the count
/// to 0 deletes the object. Both return the new count.
class RefCountedThreadUnsafePolicy : public DLLAlloced {
public:
    uint32_t AddRef() { return ++count_; }
    uint32_t Release();

protected:
    uint32_t count_ = 1;
};

/// The counter changes under a lock that the owner supplies and that must
/// outlive the object: the last release deletes the object while holding it,
/// so that a lookup under the same lock never finds an object being deleted.
class RefCountedCriticalSectionPolicy : public RefCountedThreadUnsafePolicy {
public:
    explicit RefCountedCriticalSectionPolicy(osdep::RecursiveCriticalSection& lock) : lock_(lock) {}
    uint32_t AddRef();
    uint32_t Release();

private:
    osdep::RecursiveCriticalSection& lock_;
};

/// An atomic counter. The last release sees every write other threads made
/// before their own release, so the destructor never races them.
class RefCountedThreadSafePolicy : public DLLAlloced {
public:
    uint32_t AddRef();
    uint32_t Release();

private:
    uint32_t count_ = 1;
};

/// One counted reference to T, which has AddRef and Release.
template <typename T>
class Ref {
public:
    Ref() = default;
    /// Takes over the reference the caller holds (a new object's first one).
    static Ref Adopt(T* object) {
        Ref r;
        r.object_ = object;
        return r;
    }
    /// Adds a reference of its own.
    static Ref Share(T* object) {
        if (object) object->AddRef();
        return Adopt(object);
    }
    Ref(const Ref& other) : object_(other.object_) {
        if (object_) object_->AddRef();
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { Reset(); }

    void Reset() {
        if (T* object = std::exchange(object_, nullptr)) object->Release();
    }
    T* Get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace qel::fnd
