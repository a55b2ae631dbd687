// Opens a shared library by path and resolves symbols in it.
#include "foundation/osdep/SharedLibrary.h"

#include <dlfcn.h>
#include <utility>

#include "foundation/Exception.h"
#include "foundation/osdep/IConv.h"
#include "foundation/osdep/path.h"

namespace qel::fnd::osdep {

namespace {

constexpr const char* kModule = "osdep/SharedLibrary";

// dlerror has nothing to say when no loader call failed on this thread since
// it was last read, which is the case for a library that was never opened.
PosixError LoaderError(int32_t line, const char* fallback) {
    const char* text = ::dlerror();
    return PosixError(kModule, line, NString(text ? text : fallback), 0);
}

}  // namespace

SharedLibrary::SharedLibrary(const WString& path, bool unloadOnDestroy)
    : path_(PlatformFileName(path)), unloadOnDestroy_(unloadOnDestroy) {
    if (!path_.IsEmpty()) handle_ = ::dlopen(Narrow(path_).CStr(), RTLD_NOW | RTLD_GLOBAL);
}

SharedLibrary::SharedLibrary(const NString& path, bool unloadOnDestroy)
    : SharedLibrary(Widen(path), unloadOnDestroy) {}

SharedLibrary::~SharedLibrary() {
    if (unloadOnDestroy_ && handle_) ::dlclose(handle_);
}

void SharedLibrary::Swap(SharedLibrary& other) noexcept {
    path_.Swap(other.path_);
    std::swap(handle_, other.handle_);
    std::swap(unloadOnDestroy_, other.unloadOnDestroy_);
}

void* SharedLibrary::GetSymbol(const NString& name, bool optional) const {
    if (handle_ == nullptr) {
        if (optional) return nullptr;
        throw LoaderError(477, "shared library not loaded");
    }
    ::dlerror();  // so that the text read below belongs to this lookup
    void* symbol = ::dlsym(handle_, name.CStr());
    if (symbol != nullptr || optional) return symbol;
    // A symbol whose value is null is found all the same: dlerror stays quiet.
    const char* text = ::dlerror();
    if (text == nullptr) return nullptr;
    throw PosixError(kModule, 483, NString(text), 0);
}

WString SharedLibrary::PlatformFileName(const WString& path) {
    if (path.IsEmpty()) return path;
    WString name = FileName(path);
    if (name.IsEmpty() || name.Find(L'.') != WString::npos) return path;
    WString file = WString(L"lib") + name + L".so";
    WString parent = ParentDirectory(path);
    return parent.IsEmpty() ? file : JoinPath(parent, file);
}

}  // namespace qel::fnd::osdep
