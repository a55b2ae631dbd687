// Read-only mappings of regular files.
#include "foundation/osdep/MappedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/Exception.h"
#include "foundation/osdep/IConv.h"

namespace qel::fnd::osdep {

namespace {

constexpr const char* kModule = "osdep/MappedFile";

// Closes the descriptor once the mapping exists (or has failed): a mapping
// needs no open file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Opens, examines and checks the file, then maps it; the Descriptor closes the file on every exit,
// thrown or not.
MappedFile::MappedFile(const WString& path, uint64_t maxSize) {
    const NString bytes = Narrow(path);
    int fd;
    do {
        fd = ::open(bytes.CStr(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw PosixError(kModule, __LINE__);
    Descriptor file(fd);

    struct stat status {};
    if (::fstat(fd, &status) != 0) throw PosixError(kModule, __LINE__);
    if (!S_ISREG(status.st_mode))
        throw PosixError(kModule, __LINE__, NString("not a regular file"), EINVAL);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    // The SIZE_MAX test matters where size_t is narrower than 64 bits, since the cast at the mmap
    // call would otherwise truncate.
    if (size > maxSize || size > SIZE_MAX) throw std::bad_alloc();
    // mmap rejects a zero length, so an empty file leaves data_ null and size_ 0.
    if (size == 0) return;

    void* mapped = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        // ENOMEM is reported like an oversized file, as std::bad_alloc, rather than as PosixError.
        if (errno == ENOMEM) throw std::bad_alloc();
        throw PosixError(kModule, __LINE__);
    }
    data_ = static_cast<const uint8_t*>(mapped);
    size_ = size;
}

MappedFile::~MappedFile() {
    // data_ is null exactly when there is no mapping: after an empty file, or when the constructor
    // threw.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
}

}  // namespace qel::fnd::osdep
