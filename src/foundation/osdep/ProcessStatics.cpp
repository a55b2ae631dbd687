// The process id and the lock behind ProcessStatics.
#include "foundation/osdep/ProcessStatics.h"

#include <pthread.h>
#include <unistd.h>

namespace qel::fnd::osdep::detail {

namespace {
// Recursive: the named events' statics build a Mutex, whose statics come next.
pthread_mutex_t gLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}

int CurrentProcess() { return static_cast<int>(::getpid()); }
void LockStatics() { pthread_mutex_lock(&gLock); }
void UnlockStatics() { pthread_mutex_unlock(&gLock); }

}  // namespace qel::fnd::osdep::detail
