// The one object per process that the named mutexes and events keep their
// in-process bookkeeping in, rebuilt in a forked child.
#pragma once

namespace qel::fnd::osdep {

namespace detail {
/// The id of the calling process.
int CurrentProcess();
/// Serialises the building of the statics.
void LockStatics();
void UnlockStatics();
}  // namespace detail

/// The process's S, built at the first call and never destroyed, so that
/// objects destroyed during exit still find it. A child forked after the
/// parent built it gets one of its own: the inherited one holds the parent's
/// descriptors, whose flock locks parent and child would share, so that
/// neither would exclude the other. S is default-constructible.
template <typename S>
S* ProcessStatics() {
    static S* statics = nullptr;
    static int owner = 0;
    detail::LockStatics();
    const int self = detail::CurrentProcess();
    try {
        if (!statics || owner != self) {
            statics = new S;  // an inherited one is left to the parent
            owner = self;
        }
    } catch (...) {
        detail::UnlockStatics();
        throw;
    }
    S* result = statics;
    detail::UnlockStatics();
    return result;
}

}  // namespace qel::fnd::osdep
