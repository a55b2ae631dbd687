// The announcer's body: what the device tells the network about itself, and
// the one registration it keeps until the plug-in is finalized.
#include "net/mDnsAnnouncer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ComPtr.h"
#include "api/Framework.h"
#include "api/FrameworkAccess.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"
#include "foundation/Utf.h"
#include "net/ServiceLocator.h"

// The controller's target utility library.
extern "C" {
uint32_t GetTargetID(void);
int32_t GetDefaultMACAddress(uint8_t* mac);
}

namespace qel::net {

namespace {

using api::ComPtr;

constexpr const char* kServiceType = "_qel-sysapi._tcp";
constexpr const char* kWebServerName = "Morvane/Web Servers/QEL System Web Server/http";
constexpr int32_t kLocatorWaitMs = 30000;
constexpr uint16_t kDefaultPort = 3580;
// A registration the daemon never answers must not hold the thread for
// ever; the registration itself stays in force either way.
constexpr int32_t kReplyWaitMs = 10000;
constexpr uint16_t kTxtBufferSize = 4096;
// One TXT entry, "key=value", is a length byte and at most 255 bytes.
constexpr size_t kTxtEntryMax = 255;

using Pairs = std::vector<std::pair<const char*, std::string>>;

// The registration outlives the announcer, which a request deletes once it
// has finished. The lock also guards the announcer's finished and abandoned
// flags.
struct Registry {
    std::mutex lock;
    std::condition_variable ended;
    DNSServiceRef handle = nullptr;
    bool leftBehind = false;  // an abandoned announcer may still use this
};
// Freed when the plug-in unloads, so that loading it again starts afresh;
// kept for good once a thread was left behind, which may touch it to its end
// (the plug-in is then never unloaded, and this goes at exit).
struct RegistryHolder {
    Registry* registry = new Registry;
    ~RegistryHolder() {
        if (!registry->leftBehind) delete registry;
    }
};
Registry& TheRegistry() {
    static RegistryHolder holder;
    return *holder.registry;
}
std::mutex& RegistrationLock() { return TheRegistry().lock; }

// The framework's texts are wide; DNS-SD carries UTF-8.
void AddPair(Pairs& pairs, const char* key, const wchar_t* text, uint32_t length) {
    if (text && length) pairs.emplace_back(key, fnd::WideToUtf8(text, length).CStr());
}

// The longest head of `value` that fits one entry beside its key, cut
// between two UTF-8 characters.
std::string_view Fitting(const char* key, const std::string& value) {
    const size_t room = kTxtEntryMax - std::strlen(key) - 1;
    if (value.size() <= room) return value;
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return std::string_view(value).substr(0, cut);
}

void ReadExperts(api::IkrSysFramework* framework, Pairs& pairs) {
    fnd::ThrowingStatus status;
    ComPtr<api::IkrSysEnumExperts> experts;
    status = framework->EnumSystemExperts(L"//localhost", experts.Out());
    std::string names;
    ComPtr<api::IkrSysExpertInfo> expert;
    uint32_t fetched = 0;
    while (experts && experts->Next(1, expert.Out(), &fetched) == 0 && expert) {
        api::SysStringHolder name;
        status = expert->GetProgrammaticName(name.Out());
        if (!names.empty()) names += ',';
        names += fnd::WideToUtf8(name.Get(), name.Length()).CStr();
    }
    if (!names.empty()) pairs.emplace_back("experts", std::move(names));
}

// The system item's description; whatever cannot be read is left out.
void ReadSystemItem(api::IkrSysFramework* framework, Pairs& pairs) {
    ComPtr<api::IkrSysPropertyBag> filter;
    if (framework->CreatePropertyBag(filter.Out()) < 0 || !filter) return;
    if (filter->SetUnsigned(0x0103A000, 4) < 0) return;
    ComPtr<api::IkrSysEnumPropertyBags> found;
    if (framework->SearchForItemsAndProperties(L"//localhost/qelsyscfg,NetworkConfig", 1, filter.Get(),
                                               found.Out()) < 0 ||
        !found)
        return;
    ComPtr<api::IkrSysPropertyBag> item;
    uint32_t fetched = 0;
    if (found->Next(1, item.Out(), &fetched) != 0 || !item) return;
    static constexpr std::pair<api::PropertyTag, const char*> kRead[] = {
        {0x0103C000, "DevClass"}, {0x01006000, "ProdName"}, {0x01007000, "SerialNo"}, {0x0104E000, "OS"}};
    for (const auto& [tag, key] : kRead) {
        api::SysStringHolder text;
        if (item->GetString(tag, text.Out()) >= 0) AddPair(pairs, key, text.Get(), text.Length());
    }
}

void StoreRegistration(DNSServiceRef made, bool abandoned) {
    if (!made) return;
    if (abandoned) {
        // Nobody is left to withdraw it: the plug-in was finalized meanwhile.
        DNSServiceRefDeallocate(made);
        return;
    }
    DNSServiceRef& handle = TheRegistry().handle;
    if (handle) DNSServiceRefDeallocate(handle);
    handle = made;
}

void StoreReplyError(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*, const char*, const char*,
                     void* context) {
    *static_cast<int32_t*>(context) = error;
}

}  // namespace

mDnsAnnouncer::~mDnsAnnouncer() { Reset(); }

bool mDnsAnnouncer::Finished() const {
    std::lock_guard<std::mutex> hold(RegistrationLock());
    return finished_;
}

bool mDnsAnnouncer::StopWithin(int32_t waitMs) {
    stop_.Give();
    std::unique_lock<std::mutex> hold(RegistrationLock());
    return TheRegistry().ended.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return finished_; });
}

void mDnsAnnouncer::Abandon() {
    {
        std::lock_guard<std::mutex> hold(RegistrationLock());
        abandoned_ = true;
        TheRegistry().leftBehind = true;
    }
    Detach();
}

uint32_t mDnsAnnouncer::Run() {
    fnd::osdep::WatchStop watch(stop_);
    int32_t status;
    try {
        status = Announce();
    } catch (long thrown) {
        status = static_cast<int32_t>(thrown);
    } catch (const std::bad_alloc&) {
        status = fnd::kStatusOutOfMemory;
    } catch (...) {
        status = fnd::kStatusFail;
    }
    {
        std::lock_guard<std::mutex> hold(RegistrationLock());
        finished_ = true;
    }
    TheRegistry().ended.notify_all();
    return static_cast<uint32_t>(status);
}

int32_t mDnsAnnouncer::Announce() {
    Pairs pairs;
    {
        fnd::ThrowingStatus status;
        status = api::EnsureFramework();
        // Our own reference: a finalize that gives up on this thread releases
        // the module's, not the one in use here.
        ComPtr<api::IkrSysFramework> framework;
        {
            Kitbase::CqelCSLock hold(api::ServiceLock());
            api::IkrSysFramework* current = api::FrameworkPointer();
            if (!current) return fnd::kStatusFail;
            current->AddRef();
            framework = ComPtr<api::IkrSysFramework>(current);
        }
        ReadExperts(framework.Get(), pairs);
        char version[32];
        std::snprintf(version, sizeof version, "%u.%u", 5u, 3u);
        pairs.emplace_back("version", version);
        pairs.emplace_back("server", "http");
        char productId[16];
        std::snprintf(productId, sizeof productId, "0x%04lX", static_cast<unsigned long>(GetTargetID()));
        pairs.emplace_back("ProdId", productId);
        ReadSystemItem(framework.Get(), pairs);
        // Every framework object goes here, before the long waits.
    }

    char hostName[128];
    if (::gethostname(hostName, sizeof hostName) != 0) return fnd::kStatusFail;
    hostName[sizeof hostName - 1] = '\0';

    uint16_t port = GetServicePort(kWebServerName, kLocatorWaitMs);
    if (stop_.Given()) return fnd::kStatusFail;  // finalizing: nothing to announce
    if (port == 0) port = kDefaultPort;

    std::vector<char> buffer(kTxtBufferSize);
    TXTRecordRef txt;
    TXTRecordCreate(&txt, kTxtBufferSize, buffer.data());
    for (const auto& [key, value] : pairs) {
        const std::string_view fitting = Fitting(key, value);
        TXTRecordSetValue(&txt, key, static_cast<uint8_t>(fitting.size()), fitting.data());
    }
    DNSServiceRef made = nullptr;
    const int32_t error = RegisterService(hostName, kServiceType, nullptr, port, &txt, &made);
    TXTRecordDeallocate(&txt);
    {
        std::lock_guard<std::mutex> hold(RegistrationLock());
        StoreRegistration(made, abandoned_);
    }
    return error == 0 ? fnd::kStatusOk : fnd::kStatusFail;
}

void WithdrawRegistration() {
    std::lock_guard<std::mutex> hold(RegistrationLock());
    DNSServiceRef& handle = TheRegistry().handle;
    if (handle) DNSServiceRefDeallocate(std::exchange(handle, nullptr));
}

int32_t RegisterService(const char* name, const char* type, const char* domain, uint16_t port, TXTRecordRef* txt,
                        DNSServiceRef* out) {
    if (txt && !TXTRecordContainsKey(TXTRecordGetLength(txt), TXTRecordGetBytesPtr(txt), "MAC")) {
        uint8_t mac[6];
        // An address that cannot be read leaves the pair out: never bytes
        // nobody wrote.
        if (GetDefaultMACAddress(mac) != 0) {
            char text[18];
            std::snprintf(text, sizeof text, "%.02X:%.02X:%.02X:%.02X:%.02X:%.02X", mac[0], mac[1], mac[2], mac[3],
                          mac[4], mac[5]);
            TXTRecordSetValue(txt, "MAC", 17, text);
        }
    }
    DNSServiceRef made = nullptr;
    // The callback runs only inside DNSServiceProcessResult, below, so the
    // word it writes lives long enough on this stack.
    int32_t replyError = 0;
    const DNSServiceErrorType error =
        DNSServiceRegister(&made, 0, 0, name, type, domain, nullptr, htons(port), txt ? TXTRecordGetLength(txt) : 0,
                           txt ? TXTRecordGetBytesPtr(txt) : nullptr, &StoreReplyError, &replyError);
    int32_t result = error;
    if (error == kDNSServiceErr_NoError) {
        ProcessRegistrationReply(made);
        result = replyError;
    }
    if (out) *out = made;
    return result;
}

void ProcessRegistrationReply(DNSServiceRef made) {
    if (!made) return;
    const int fd = DNSServiceRefSockFD(made);
    if (fd >= 0 && fnd::osdep::WaitDescriptor(fd, kReplyWaitMs, true, false).readable) DNSServiceProcessResult(made);
}

}  // namespace qel::net
