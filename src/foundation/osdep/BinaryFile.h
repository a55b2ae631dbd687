// Unbuffered binary file access on a system descriptor.
#pragma once

#include <cstdint>

#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

/// A file opened with the system's `open`; closed on destruction. Used by one
/// thread at a time.
class BinaryFile {
public:
    /// Mode flags, combined with "|". Without kWrite or kReadWrite the file is
    /// opened for reading only; kRead | kWrite means kReadWrite.
    enum Mode : uint32_t {
        kRead = 1,
        kWrite = 2,
        kReadWrite = 4,
        kTruncate = 8,
        kCreate = 16,  // a new file gets permission bits 0600
    };
    /// Origins for Seek, with the values of the system's SEEK_SET, SEEK_CUR
    /// and SEEK_END.
    enum Whence : int32_t { kFromStart = 0, kFromCurrent = 1, kFromEnd = 2 };

    BinaryFile() noexcept = default;
    /// Opens `path`. A failure throws PosixError with its errno unless
    /// `mayFail` is set; the object then stays closed.
    BinaryFile(const WString& path, uint32_t mode, bool mayFail = false);
    ~BinaryFile();

    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;
    BinaryFile(BinaryFile&& other) noexcept;
    BinaryFile& operator=(BinaryFile&& other) noexcept;

    /// Opens `path` on a closed object: 0 on success, -1 with errno set on
    /// failure (EINVAL when the object is open already).
    int32_t Open(const WString& path, uint32_t mode);

    // The system's read, write and lseek; -1 with no system call when closed.
    int64_t Read(void* buffer, uint32_t count);
    int64_t Write(const void* buffer, uint32_t count);
    int64_t Seek(int64_t offset, int32_t whence);

    /// Closes the file; nothing happens on a closed object.
    void Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }
    /// The system descriptor, -1 when closed; still owned by this object.
    int32_t Descriptor() const noexcept { return fd_; }

private:
    int32_t fd_ = -1;
};

}  // namespace qel::fnd::osdep
