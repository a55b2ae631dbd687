// HostInfo from getifaddrs, SIOCGIFHWADDR and the resolver.
#include "foundation/osdep/HostInfo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/osdep/IConv.h"
#include "foundation/osdep/RecursiveCriticalSection.h"

namespace qel::fnd::osdep {

namespace {

// The all-zero text marks "no hardware address". Its size, 17 characters plus the NUL, is exactly
// the buffer that the six two-digit pairs and five colons need in HardwareAddress.
constexpr char kZeroMac[] = "00:00:00:00:00:00";
constexpr uint32_t kLoopback = 0x7F000001u;

// Never destroyed, like the instance: a thread still running at exit may ask.
RecursiveCriticalSection& ModuleLock() {
    // Allocated once and never deleted, so a guard taken during static destruction still finds a
    // live lock.
    static auto* lock = new RecursiveCriticalSection;
    return *lock;
}

// The lock is recursive, so a guard on a thread that already holds one does not block.
class ModuleGuard {
public:
    ModuleGuard() { ModuleLock().Lock(); }
    ~ModuleGuard() { ModuleLock().Unlock(); }
    ModuleGuard(const ModuleGuard&) = delete;
    ModuleGuard& operator=(const ModuleGuard&) = delete;
};

struct Interface {
    uint32_t address = 0;
    std::string mac = kZeroMac;
};

// Widens each byte unchanged, with no code-set conversion; it is only fed texts built here from
// ASCII.
WString Ascii(const std::string& text) {
    WString wide;
    for (char c : text) wide.PushBack(static_cast<wchar_t>(c));
    return wide;
}

// A throwaway datagram socket serves only as the handle for SIOCGIFHWADDR. Any failure of the
// socket or the ioctl yields nullopt, and the interface keeps the all-zero text.
std::optional<std::string> HardwareAddress(const char* name) {
    int fd;
    do {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    ifreq request{};
    // The request is value-initialised, so copying at most IFNAMSIZ - 1 bytes leaves the name
    // NUL-terminated even when truncated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    int rc;
    do {
        rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
    } while (rc != 0 && errno == EINTR);
    ::close(fd);
    if (rc != 0) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char text[sizeof kZeroMac];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return std::string(text);
}

// Interfaces by name, so that the lists come out in name order whatever order
// the kernel reports them in.
std::map<std::string, Interface> ListInterfaces() {
    ifaddrs* list = nullptr;
    int rc;
    do {
        rc = ::getifaddrs(&list);
    } while (rc != 0 && errno == EINTR);
    // A failed getifaddrs yields an empty map, and Collect then has only the resolver's addresses
    // and loopback.
    if (rc != 0) return {};
    struct Free {
        void operator()(ifaddrs* l) const { ::freeifaddrs(l); }
    };
    std::unique_ptr<ifaddrs, Free> owner(list);

    std::map<std::string, Interface> interfaces;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries without a name or an address carry nothing to record.
        if (!entry->ifa_name || !entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            // operator[] creates the entry with address 0 and the zero MAC. An interface seen only
            // as AF_PACKET keeps address 0 yet still enters the address list through its MAC.
            Interface& found = interfaces[entry->ifa_name];
            // A second address of the same interface is not its own entry.
            if (found.address == 0)
                found.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        } else if (family == AF_PACKET) {
            if (auto mac = HardwareAddress(entry->ifa_name)) interfaces[entry->ifa_name].mac = *mac;
        }
    }
    return interfaces;
}

bool IsMachineAddress(uint32_t address) {
    const uint32_t net = address >> 24;
    return address != 0 && net != 127 && net != 255;
}

}  // namespace

// The guard makes creation on the first call exclusive; the instance is never deleted.
HostInfo& HostInfo::Instance(bool enabled) {
    ModuleGuard guard;
    static HostInfo* instance = nullptr;
    if (!instance) instance = new HostInfo(enabled);
    return *instance;
}

HostInfo::HostInfo(bool enabled) : enabled_(enabled) { Collect(); }

void HostInfo::Refresh() {
    ModuleGuard guard;
    Collect();
}

// A disabled instance returns at once, so its lists stay empty and Refresh changes nothing.
// emplace on an engaged optional destroys the previous SocketInit before building the next.
void HostInfo::Collect() {
    if (!enabled_) return;
    socketInit_.emplace();
    std::vector<Address> addresses;
    for (const auto& [name, found] : ListInterfaces())
        if (found.mac != kZeroMac) addresses.push_back({found.address, Ascii(found.mac)});

    char name[256];
    const bool named = ::gethostname(name, sizeof name) == 0;
    // gethostname need not terminate a truncated name.
    name[sizeof name - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* resolved = nullptr;
    // Without a machine name, "localhost" is resolved instead.
    if (::getaddrinfo(named ? name : "localhost", nullptr, &hints, &resolved) == 0) {
        for (const addrinfo* a = resolved; a; a = a->ai_next) {
            const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
            bool known = false;
            // Skips addresses already recorded from an interface or from an earlier resolver
            // entry.
            for (const Address& present : addresses) known = known || present.address == address;
            if (IsMachineAddress(address) && !known) addresses.push_back({address, Ascii(kZeroMac)});
        }
        ::freeaddrinfo(resolved);
    }
    // Appended unconditionally, so an enabled instance always ends its list with loopback.
    addresses.push_back({kLoopback, Ascii(kZeroMac)});

    std::vector<WString> hostNames{Ascii("localhost")};
    if (named) {
        WString machine = Widen(NString(name));
        if (machine != hostNames.front()) hostNames.push_back(std::move(machine));
    }
    // Both lists are built in locals and replace the old ones only at the end.
    addresses_ = std::move(addresses);
    hostNames_ = std::move(hostNames);
}

// Keeps the first occurrence of each MAC in address order and drops the zero text.
std::vector<WString> HostInfo::GetMACAddresses() const {
    ModuleGuard guard;
    const WString zero = Ascii(kZeroMac);
    std::vector<WString> macs;
    for (const Address& a : addresses_) {
        bool seen = a.mac == zero;
        for (const WString& m : macs) seen = seen || m == a.mac;
        if (!seen) macs.push_back(a.mac);
    }
    return macs;
}

std::vector<HostInfo::Address> HostInfo::GetAddresses() const {
    ModuleGuard guard;
    return addresses_;
}

std::vector<WString> HostInfo::GetHostNames() const {
    ModuleGuard guard;
    return hostNames_;
}

}  // namespace qel::fnd::osdep
