// Unbuffered reading of a file on a system descriptor.
#pragma once

#include <cstdint>

#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

/// A file opened for reading with the system's `open`; closed on
/// destruction. Used by one thread at a time.
class BinaryFile {
public:
    /// Opens `path` for reading. A file that cannot be opened is not
    /// reported: the object is then closed, with errno telling why.
    explicit BinaryFile(const WString& path);
    ~BinaryFile();
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;

    /// The system's read, repeated on EINTR; -1 with no system call when
    /// closed.
    int64_t Read(void* buffer, uint32_t count);
    /// Closes the file; nothing happens on a closed object.
    void Close() noexcept;
    bool IsOpen() const noexcept { return fd_ >= 0; }

private:
    int32_t fd_ = -1;
};

}  // namespace qel::fnd::osdep
