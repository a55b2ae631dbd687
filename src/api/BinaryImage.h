// The service's own component objects: the reference-counting scheme they
// share, and the uploaded firmware image handed to the framework.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "api/Framework.h"
#include "foundation/Status.h"
#include "foundation/osdep/MappedFile.h"

namespace qel::api {

/// Threading policy of the service's component objects: the count is a plain
/// word, changed only under fnd::ComObjectCountMutex().
class CQelComMultiThreadModelNoCS {};

/// Holds the reference count. Reaching the largest count, or releasing an
/// object with none, is a broken reference discipline somewhere in the
/// process; it aborts rather than free an object still in use.
template <typename ThreadModel>
class CQelComObjectRootEx {
protected:
    CQelComObjectRootEx() = default;
    virtual ~CQelComObjectRootEx() = default;
    uint32_t InternalAddRef();
    /// The new count; 0 means the caller destroys the object.
    uint32_t InternalRelease();

private:
    uint32_t refCount_ = 0;
};

extern template class CQelComObjectRootEx<CQelComMultiThreadModelNoCS>;

/// The instantiable form of a component class T, which supplies
/// `static void* FindInterface(T*, const Guid&)` (null for an unknown
/// identifier). Created with a count of 0: the creator takes the first
/// reference.
template <typename T>
class CQelComObject final : public T {
public:
    /// 0 and a new object, or kStatusOutOfMemory and null.
    static int32_t CreateInstance(CQelComObject** out);

    int32_t QueryInterface(const Guid& iid, void** out) override;
    uint32_t AddRef() override { return this->InternalAddRef(); }
    uint32_t Release() override;

private:
    CQelComObject() = default;
    ~CQelComObject() override = default;
};

template <typename T>
int32_t CQelComObject<T>::CreateInstance(CQelComObject** out) {
    *out = new (std::nothrow) CQelComObject();
    return *out ? fnd::kStatusOk : fnd::kStatusOutOfMemory;
}

template <typename T>
int32_t CQelComObject<T>::QueryInterface(const Guid& iid, void** out) {
    // A caller without a place for the answer cannot be told anything, and
    // a reference handed nowhere would leak the object.
    if (!out) std::abort();
    *out = T::FindInterface(this, iid);
    if (!*out) return fnd::kStatusNoInterface;
    AddRef();
    return fnd::kStatusOk;
}

template <typename T>
uint32_t CQelComObject<T>::Release() {
    const uint32_t count = this->InternalRelease();
    if (count == 0) delete this;
    return count;
}

/// An uploaded firmware image, read by the framework through
/// IkrSysBinaryImage. The file is mapped rather than copied: an image may be
/// larger than the heap of a 32-bit controller can spare.
class CkrSysBinaryImage : public IkrSysBinaryImage,
                          public virtual CQelComObjectRootEx<CQelComMultiThreadModelNoCS> {
public:
    int32_t GetSize(uint32_t* size) override;
    /// Null while no file, or an empty one, was loaded.
    int32_t GetData(const uint8_t** data) override;

    /// Maps the regular file at `path` as the image's content, for the
    /// object's lifetime. Throws what fnd::osdep::MappedFile throws; an image
    /// whose size does not fit the interface's 32-bit count throws
    /// std::bad_alloc.
    void Load(const fnd::WString& path);

    static void* FindInterface(CkrSysBinaryImage* self, const Guid& iid);

protected:
    CkrSysBinaryImage();
    ~CkrSysBinaryImage() override;

private:
    std::unique_ptr<fnd::osdep::MappedFile> file_;
};

using BinaryImageObject = CQelComObject<CkrSysBinaryImage>;

}  // namespace qel::api
