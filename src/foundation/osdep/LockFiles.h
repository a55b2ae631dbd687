// The directory of the lock and state files that named mutexes and events
// share with other processes, and the opening of those files.
#pragma once

#include <cstdint>

#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

/// "/tmp/morvane", or the value of the environment variable QELLOCKDIR when
/// that is an absolute path. Processes share named objects only when they
/// agree on it. Read once, at the first call.
const WString& LockDirectory();

struct LockFile {
    int32_t fd;
    NString path;  // as handed to the system, for ftok and unlink
};

/// Opens `fileName` in LockDirectory() as CreateSharedUnixFile does, making
/// the directory a shared one first when it is missing. A name that is empty
/// or holds "/" or NUL would leave the directory and throws
/// exception::InvalidArgument; the open's failures throw PosixError.
LockFile OpenLockFile(const WString& fileName);

/// flock(2), repeated while a signal interrupts it.
int FlockRetrying(int fd, int operation);

}  // namespace qel::fnd::osdep
