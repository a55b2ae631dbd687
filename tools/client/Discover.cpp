// DNS-SD browsing and resolving through the dns_sd.h interface, as the device announces itself.
#include "client/Discover.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <sys/select.h>

#include <chrono>
#include <cstdlib>
#include <list>

#include "client/Answer.h"

namespace qel::client {

namespace {

// The service type browsed for; instances of other types never reach BrowseReply.
constexpr const char* kServiceType = "_qel-sysapi._tcp";
// A network that announces more instances than this is not browsed further.
constexpr size_t kMaxInstances = 256;

// One announced instance: the device record being filled, plus the resolve and address-query
// handles still open for it, which Discover polls and releases.
struct Instance {
    FoundDevice device;
    uint32_t interfaceIndex = 0;
    std::string type, domain;
    DNSServiceRef resolve = nullptr;
    DNSServiceRef query = nullptr;
};

// Context handed to BrowseReply; a nonzero error ends the polling loop in Discover and is thrown
// after cleanup.
struct Browse {
    std::list<Instance> instances;  // stable addresses: the callbacks hold pointers to them
    DNSServiceErrorType error = kDNSServiceErr_NoError;
};

// Nulling the handle lets it be released twice harmlessly and makes watch and serve skip it.
void Release(DNSServiceRef& ref) {
    if (ref) DNSServiceRefDeallocate(ref);
    ref = nullptr;
}

void AddressReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*, uint16_t type,
                  uint16_t, uint16_t length, const void* data, uint32_t, void* context) {
    auto* instance = static_cast<Instance*>(context);
    // Only the first 4-byte A record is kept; later replies, including other addresses of the same
    // host, leave the address unchanged.
    if (error != kDNSServiceErr_NoError || type != kDNSServiceType_A || length != 4 || !instance->device.address.empty())
        return;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, data, text, sizeof text)) instance->device.address = text;
}

void ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType error, const char*,
                  const char* host, uint16_t port, uint16_t txtLength, const unsigned char* txt, void* context) {
    auto* instance = static_cast<Instance*>(context);
    // Only the first successful resolve reply fills the device; later ones return here because the
    // host is already set.
    if (error != kDNSServiceErr_NoError || !instance->device.host.empty()) return;
    instance->device.host = host ? host : "";
    // Shown as people type it; the query below still asks with the full name.
    std::string shown = instance->device.host;
    // A lone "." is kept, since the size must exceed 1; for example "dev.local." becomes
    // "dev.local".
    if (shown.size() > 1 && shown.back() == '.') shown.pop_back();
    instance->device.port = ntohs(port);
    const uint16_t count = TXTRecordGetCount(txtLength, txt);
    for (uint16_t i = 0; i < count; ++i) {
        char key[256] = {};
        uint8_t valueLength = 0;
        const void* value = nullptr;
        if (TXTRecordGetItemAtIndex(txtLength, txt, i, sizeof key, key, &valueLength, &value) != kDNSServiceErr_NoError)
            continue;
        // A key with no "=" gives a null value and so an empty string; items that fail to parse
        // are skipped.
        instance->device.txt.emplace_back(key, value ? std::string(static_cast<const char*>(value), valueLength) : "");
    }
    // With a null host the device keeps an empty host, no address is asked for, and Discover
    // leaves it out of the result.
    if (!instance->device.host.empty())
        DNSServiceQueryRecord(&instance->query, 0, interfaceIndex, instance->device.host.c_str(), kDNSServiceType_A,
                              kDNSServiceClass_IN, &AddressReply, instance);
    instance->device.host = shown;
}

void BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
                 const char* name, const char* type, const char* domain, void* context) {
    auto* browse = static_cast<Browse*>(context);
    if (error != kDNSServiceErr_NoError) {
        browse->error = error;
        return;
    }
    // Removal events are ignored, so an instance that goes away during the wait still counts.
    if (!(flags & kDNSServiceFlagsAdd) || !name || !type || !domain) return;
    // The same name on two interfaces yields two instances, each resolved on its own interface.
    for (const Instance& seen : browse->instances)
        if (seen.device.name == name && seen.interfaceIndex == interfaceIndex) return;
    if (browse->instances.size() >= kMaxInstances) return;
    Instance& instance = browse->instances.emplace_back();
    instance.device.name = name;
    instance.interfaceIndex = interfaceIndex;
    instance.type = type;
    instance.domain = domain;
    DNSServiceResolve(&instance.resolve, 0, interfaceIndex, name, type, domain, &ResolveReply, &instance);
}

}  // namespace

std::vector<FoundDevice> Discover(double seconds) {
    // Avahi's compatibility library otherwise warns on stderr about itself at every start.
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    Browse browse;
    DNSServiceRef browser = nullptr;
    // Interface 0 browses on all interfaces, and a null domain uses the default browse domains.
    const DNSServiceErrorType started = DNSServiceBrowse(&browser, 0, 0, kServiceType, nullptr, &BrowseReply, &browse);
    if (started != kDNSServiceErr_NoError)
        throw ClientError("no DNS-SD daemon to ask (error " + std::to_string(started) +
                          "): is avahi-daemon running on this machine?");

    // Seconds are truncated to whole milliseconds, so 2.5 gives 2500 ms; zero or less skips the
    // loop and returns nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    for (auto now = std::chrono::steady_clock::now(); now < end && browse.error == kDNSServiceErr_NoError;
         now = std::chrono::steady_clock::now()) {
        fd_set ready;
        FD_ZERO(&ready);
        int top = -1;
        auto watch = [&](DNSServiceRef ref) {
            const int fd = ref ? DNSServiceRefSockFD(ref) : -1;
            // FD_SET cannot hold descriptors at or above FD_SETSIZE, so those handles are left out
            // of the wait.
            if (fd < 0 || fd >= FD_SETSIZE) return;
            FD_SET(fd, &ready);
            if (fd > top) top = fd;
        };
        watch(browser);
        for (Instance& instance : browse.instances) {
            watch(instance.resolve);
            watch(instance.query);
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
        // For example, 1250000 µs left splits into 1 s and 250000 µs.
        timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        // On a timeout or an interrupted select, the loop condition checks the clock again.
        if (select(top + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
        auto serve = [&](DNSServiceRef& ref) {
            // A handle whose processing fails is released, so watch drops it from later rounds.
            if (ref && FD_ISSET(DNSServiceRefSockFD(ref), &ready) && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
                Release(ref);
        };
        // The instances first: the browser's reply may add to the list being walked.
        for (Instance& instance : browse.instances) {
            serve(instance.resolve);
            serve(instance.query);
        }
        serve(browser);
        // Without a working browser no new instances can arrive, so the wait ends early.
        if (!browser) break;
    }

    std::vector<FoundDevice> found;
    for (Instance& instance : browse.instances) {
        Release(instance.resolve);
        Release(instance.query);
        // A device may be returned with an empty address if no A reply came before the deadline.
        if (!instance.device.host.empty()) found.push_back(std::move(instance.device));
    }
    Release(browser);
    // All handles are released before this throw, and any devices already found are discarded.
    if (browse.error != kDNSServiceErr_NoError)
        throw ClientError("DNS-SD browsing failed (error " + std::to_string(browse.error) + ")");
    return found;
}

}  // namespace qel::client
