// Opens lock and state files in the shared lock directory.
#include "foundation/osdep/LockFiles.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/file.h>

#include "foundation/Exception.h"
#include "foundation/osdep/CreateSharedUnixDir.h"
#include "foundation/osdep/CreateSharedUnixFile.h"
#include "foundation/osdep/IConv.h"
#include "foundation/osdep/path.h"

namespace qel::fnd::osdep {

namespace {
constexpr const char* kModule = "osdep/LockFiles";
}

// The lambda runs once, at the first call, under the language's thread-safe static initialisation.
// secure_getenv returns null in privileged processes, and a relative value is ignored.
const WString& LockDirectory() {
    static const WString directory = [] {
        const char* configured = ::secure_getenv("QELLOCKDIR");
        if (configured && configured[0] == '/') return Widen(NString(configured));
        return WString(L"/tmp/morvane");
    }();
    return directory;
}

LockFile OpenLockFile(const WString& fileName) {
    // These checks keep the joined path inside the directory.
    if (fileName.IsEmpty() || fileName.Find(L'/') != WString::npos || fileName.Find(L'\0') != WString::npos) {
        throw exception::InvalidArgument(kModule, __LINE__);
    }
    const WString& directory = LockDirectory();
    LockFile file{-1, Narrow(JoinPath(directory, fileName))};
    // Creation is tried first. Only when it fails and the directory is missing is the directory
    // made and the open tried once more; that second failure propagates.
    try {
        file.fd = CreateSharedUnixFile(file.path);
    } catch (const PosixError&) {
        if (IsDirectory(directory)) throw;
        CreateSharedUnixDir(directory);
        file.fd = CreateSharedUnixFile(file.path);
    }
    return file;
}

int FlockRetrying(int fd, int operation) {
    int r;
    do {
        r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace qel::fnd::osdep
