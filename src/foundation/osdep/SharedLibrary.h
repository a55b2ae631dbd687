// Opens a shared library by path and resolves symbols in it.
#pragma once

#include "foundation/StringBase.h"

namespace qel::fnd::osdep {

/// One reference to a shared library opened with `dlopen`, binding every
/// symbol at once and making them visible to libraries loaded later. Used by
/// one thread at a time.
class SharedLibrary {
public:
    /// No path and no handle.
    SharedLibrary() = default;
    /// Derives the platform file name from `path` and loads it. A library
    /// that cannot be opened is not reported: the object then has no handle.
    /// Narrow text is widened with the process code set.
    explicit SharedLibrary(const WString& path, bool unloadOnDestroy = true);
    explicit SharedLibrary(const NString& path, bool unloadOnDestroy = true);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    /// Unloads when unloadOnDestroy is set; otherwise the library stays open
    /// for the rest of the process.
    ~SharedLibrary();

    void Swap(SharedLibrary& other) noexcept;
    bool IsLoaded() const noexcept { return handle_ != nullptr; }

    /// The address of `name`. A missing symbol, or an object without a handle,
    /// gives null when `optional` is set and otherwise throws PosixError whose
    /// message is the loader's error text and whose error number is 0.
    void* GetSymbol(const NString& name, bool optional = false) const;

    /// The file the loader is asked for: a last component without a "." is
    /// taken for a bare library name and becomes "lib" + name + ".so" in the
    /// same directory ("x/webhost_runtime" gives "x/libwebhost_runtime.so");
    /// any other path, an empty one or one ending in "/", is used unchanged.
    static WString PlatformFileName(const WString& path);

private:
    WString path_;
    void* handle_ = nullptr;
    bool unloadOnDestroy_ = true;
};

}  // namespace qel::fnd::osdep
