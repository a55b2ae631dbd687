// Start-up and shut-down of the plug-in.
#include "service/ModuleState.h"

#include <dlfcn.h>

#include <memory>
#include <vector>

#include "api/FrameworkAccess.h"
#include "catalog/SharedDirectory.h"
#include "foundation/osdep/IConv.h"
#include "foundation/osdep/SharedLibrary.h"
#include "foundation/osdep/path.h"
#include "net/mDnsAnnouncer.h"

namespace qel::service {

OptionalEntryPoints& EntryPoints() {
    static OptionalEntryPoints points;
    return points;
}

Kitbase::CqelCS& ModuleCriticalSection() {
    static Kitbase::CqelCS cs;
    return cs;
}

namespace {

// The runtime library the entry points were bound from, open until the
// plug-in is unloaded. The library found under the shared data directory
// need not be the one the plug-in was linked with (a copy is a library of
// its own), and closing it would unmap the code the pointers lead to.
fnd::osdep::SharedLibrary& RuntimeLibrary() {
    static fnd::osdep::SharedLibrary library;
    return library;
}

// Read and changed only under the module critical section.
std::unique_ptr<net::mDnsAnnouncer>& Announcer() {
    static std::unique_ptr<net::mDnsAnnouncer> announcer;
    return announcer;
}

// How long a finalize waits for the announcer once told to stop. Every wait
// of its own ends at once; only a call into the DNS-SD library, which nobody
// can interrupt, takes longer.
constexpr int32_t kStopWaitMs = 900;

// Keeps the plug-in's code mapped for a thread left running in it.
void PinPlugin() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&PinPlugin), &self) && self.dli_fname)
        ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void StopAnnouncer() {
    std::unique_ptr<net::mDnsAnnouncer>& announcer = Announcer();
    if (!announcer) return;
    if (!announcer->StopWithin(kStopWaitMs)) {
        // Stuck in the DNS-SD library: the thread is left to end on its own
        // (it then withdraws what it registered), with its object and the
        // code it runs kept for it.
        PinPlugin();
        announcer->Abandon();
        static auto* abandoned = new std::vector<net::mDnsAnnouncer*>;
        abandoned->push_back(announcer.release());
        return;
    }
    announcer.reset();
}

void StartAnnouncer() {
    Kitbase::CqelCSLock hold(ModuleCriticalSection());
    // An announcer is created once; a second start-up without a finalize
    // keeps the first.
    if (Announcer()) return;
    try {
        auto announcer = std::make_unique<net::mDnsAnnouncer>();
        announcer->Start("qelsysapi-mDns", 0);
        Announcer() = std::move(announcer);
    } catch (...) {
        // Without a thread the device is not announced; the service itself
        // works on, so start-up goes on binding the entry points.
    }
}

// The service must not stay announced for a plug-in that is gone.
void StopAnnouncerNow() {
    try {
        Kitbase::CqelCSLock hold(ModuleCriticalSection());
        StopAnnouncer();
        net::WithdrawRegistration();
    } catch (...) {
    }
}

// A host may unload the plug-in, or exit, without finalizing it: the
// announcer's thread must then end before the statics it touches. At an
// unload a destructor function runs before any static object of the plug-in
// is destroyed; at an exit every static object goes first, and this one,
// made after the statics it needs, goes before them.
bool staticsGone = false;
struct StopAtExit {
    StopAtExit() {
        ModuleCriticalSection();
        Announcer();
        api::ServiceLock();
        catalog::SysconfigDirectory();
        net::WithdrawRegistration();  // nothing to withdraw yet
    }
    ~StopAtExit() {
        StopAnnouncerNow();
        staticsGone = true;
    }
} stopAtExit;

__attribute__((destructor)) void StopAnnouncerAtUnload() {
    if (!staticsGone) StopAnnouncerNow();
}

template <typename Fn>
void Bind(fnd::osdep::SharedLibrary& library, Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(library.GetSymbol(name, true));
}
}  // namespace

void Initialize() {
    fnd::WString directory = fnd::osdep::JoinPath(catalog::GetSharedDirectory(), fnd::WString(L"QelWebServer"));
    fnd::NString path = fnd::osdep::JoinPath(fnd::osdep::Narrow(directory), fnd::NString("webhost_runtime"));
    // The loader turns ".../webhost_runtime" into ".../libwebhost_runtime.so".
    fnd::osdep::SharedLibrary runtime(path, true);
    OptionalEntryPoints& points = EntryPoints();
    Bind(runtime, points.getEncryptKey, "GetEncryptKey_C_REST_QEL_QLWS_");
    Bind(runtime, points.decrypt, "Decrypt_C_REST_QEL_QLWS_");
    StartAnnouncer();
    Bind(runtime, points.readAllFormDataWithMime, "ReadAllFormDataWithMime_C_REST_QEL_QLWS_");
    Bind(runtime, points.keyValueWithMimeGetFirst, "KeyValueWithMimeGetFirst_C_REST_QEL_QLWS_");
    Bind(runtime, points.keyValueWithMimeGetNext, "KeyValueWithMimeGetNext_C_REST_QEL_QLWS_");
    Bind(runtime, points.keyValueWithMimeGetKey, "KeyValueWithMimeGetKey_C_REST_QEL_QLWS_");
    Bind(runtime, points.keyValueWithMimeGetValue, "KeyValueWithMimeGetValue_C_REST_QEL_QLWS_");
    Bind(runtime, points.freeKeyValuePairWithMimeList, "FreeKeyValuePairWithMimeList_C_REST_QEL_QLWS_");
    // A library bound by an earlier start-up closes here, after the new
    // handle holds its own reference.
    RuntimeLibrary().Swap(runtime);
}

void ReapAnnouncer() {
    Kitbase::CqelCSLock hold(ModuleCriticalSection());
    std::unique_ptr<net::mDnsAnnouncer>& announcer = Announcer();
    if (announcer && announcer->Finished()) announcer.reset();
}

void Finalize() {
    Kitbase::CqelCSLock hold(ModuleCriticalSection());
    StopAnnouncer();
    net::WithdrawRegistration();
    api::ReleaseFramework();
}

}  // namespace qel::service
