// Reference counting of the service's component objects and the firmware
// image object.
#include "api/BinaryImage.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "foundation/QelMutex.h"
#include "foundation/Status.h"

namespace qel::api {

// The lock is one mutex shared by every component object in the process, so all count changes
// anywhere are serialized rather than made atomic per object.
template <typename ThreadModel>
uint32_t CQelComObjectRootEx<ThreadModel>::InternalAddRef() {
    fnd::CQelMutexLock lock(fnd::ComObjectCountMutex());
    if (refCount_ == std::numeric_limits<uint32_t>::max()) std::abort();
    return ++refCount_;
}

template <typename ThreadModel>
uint32_t CQelComObjectRootEx<ThreadModel>::InternalRelease() {
    fnd::CQelMutexLock lock(fnd::ComObjectCountMutex());
    // Decrementing a count of 0 would wrap it to UINT32_MAX, and the object would then never reach
    // 0 and be deleted.
    if (refCount_ < 1) std::abort();
    return --refCount_;
}

// Pairs with the extern template in the header, so this file is the only place these member
// definitions are instantiated.
template class CQelComObjectRootEx<CQelComMultiThreadModelNoCS>;

// IUnknown and IkrSysBinaryImage answer with the same pointer; any other identifier gives null,
// which QueryInterface reports as kStatusNoInterface.
void* CkrSysBinaryImage::FindInterface(CkrSysBinaryImage* self, const Guid& iid) {
    if (iid == kIID_IkrSysBinaryImage || iid == kIID_IUnknown) return static_cast<IkrSysBinaryImage*>(self);
    return nullptr;
}

CkrSysBinaryImage::CkrSysBinaryImage() = default;
CkrSysBinaryImage::~CkrSysBinaryImage() = default;

int32_t CkrSysBinaryImage::GetSize(uint32_t* size) {
    if (!size) return fnd::kStatusPointer;
    *size = file_ ? static_cast<uint32_t>(file_->Size()) : 0;
    return fnd::kStatusOk;
}

int32_t CkrSysBinaryImage::GetData(const uint8_t** data) {
    if (!data) return fnd::kStatusPointer;
    *data = file_ ? file_->Data() : nullptr;
    return fnd::kStatusOk;
}

void CkrSysBinaryImage::Load(const fnd::WString& path) {
    // A second Load replaces file_ and drops the earlier mapping.
    file_ = std::make_unique<fnd::osdep::MappedFile>(path, UINT32_MAX);
}

}  // namespace qel::api
