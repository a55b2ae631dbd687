// Unbuffered reading of a file on a system descriptor.
#include "foundation/osdep/BinaryFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/osdep/IConv.h"

namespace qel::fnd::osdep {

BinaryFile::BinaryFile(const WString& path) {
    const NString bytes = Narrow(path);
    // The web server starts other programs; they must not inherit our files.
    do {
        fd_ = ::open(bytes.CStr(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
}

BinaryFile::~BinaryFile() { Close(); }

int64_t BinaryFile::Read(void* buffer, uint32_t count) {
    if (!IsOpen()) return -1;
    ssize_t got;
    do {
        got = ::read(fd_, buffer, count);
    } while (got < 0 && errno == EINTR);
    return got;
}

void BinaryFile::Close() noexcept {
    if (!IsOpen()) return;
    // Not repeated on EINTR: Linux releases the descriptor even then, and a
    // second close could hit a descriptor another thread has just been given.
    ::close(fd_);
    fd_ = -1;
}

}  // namespace qel::fnd::osdep
