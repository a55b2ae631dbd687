// A regular file mapped read-only into memory, for content too large to copy
// into the heap (firmware images).
#pragma once

#include <cstdint>

#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

/// The whole content of a regular file, mapped read-only for the object's
/// lifetime. The mapping outlives the file's name: the file may be deleted
/// while the object lives, but must not be truncated.
class MappedFile {
public:
    /// Opens `path` without blocking (a FIFO or a device could hold the
    /// caller for ever), requires a regular file and maps it. Throws
    /// PosixError when the file cannot be opened, examined or mapped or is
    /// not a regular file (EINVAL), and std::bad_alloc when it is larger than
    /// `maxSize` or than the address space can map.
    MappedFile(const WString& path, uint64_t maxSize);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    /// The first byte; null for an empty file, which has no mapping.
    const uint8_t* Data() const noexcept { return data_; }
    uint64_t Size() const noexcept { return size_; }

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace qel::fnd::osdep
