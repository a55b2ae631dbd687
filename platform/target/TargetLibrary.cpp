// Stand-in for the target utility library: product identifier from the
// environment, hardware address from the environment or of the default
// route's interface.
#include "target/TargetLibrary.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint32_t kDefaultTargetId = 0x76;

// Hexadecimal with "0x", else decimal: a leading zero is not taken for octal,
// so "0118" does not silently become something else.
bool ParseTargetId(std::string_view text, uint32_t& id) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "02:1A:2B:3C:4D:5E" with digits in either case, and nothing else: a
// half-typed address must not be announced as this machine's.
bool ParseMacAddress(std::string_view text, uint8_t (&mac)[6]) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        const char* first = text.data() + 3 * i;
        if (i > 0 && first[-1] != ':') return false;
        auto [end, ec] = std::from_chars(first, first + 2, mac[i], 16);
        if (ec != std::errc() || end != first + 2) return false;
    }
    return true;
}

// The interface of the first usable default route in /proc/net/route, whose
// lines read "Iface Destination Gateway Flags RefCnt Use Metric Mask ...".
bool FindDefaultRouteInterface(char (&name)[IFNAMSIZ]) {
    FILE* routes = std::fopen("/proc/net/route", "re");
    if (!routes) return false;
    char line[512];
    bool found = false;
    // The first line is the column heading.
    if (std::fgets(line, sizeof line, routes)) {
        while (!found && std::fgets(line, sizeof line, routes)) {
            char iface[IFNAMSIZ + 1] = {};
            unsigned long destination = 0, gateway = 0, mask = 0;
            unsigned flags = 0;
            int refCount = 0, use = 0, metric = 0;
            if (std::sscanf(line, "%16s %lx %lx %x %d %d %d %lx", iface, &destination, &gateway, &flags,
                            &refCount, &use, &metric, &mask) != 8)
                continue;
            constexpr unsigned kRouteUp = 0x1;
            if (destination != 0 || mask != 0 || !(flags & kRouteUp)) continue;
            if (std::strlen(iface) >= IFNAMSIZ) continue;
            std::memcpy(name, iface, IFNAMSIZ);
            name[IFNAMSIZ - 1] = '\0';
            found = true;
        }
    }
    std::fclose(routes);
    return found;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t GetTargetID(void) {
    const char* text = std::getenv("QELTARGETID");
    uint32_t id = 0;
    if (text && ParseTargetId(text, id)) return id;
    return kDefaultTargetId;
}

extern "C" __attribute__((visibility("default"))) int32_t GetDefaultMACAddress(uint8_t* mac) {
    if (!mac) return 0;
    // For tests, and for machines whose default route has no Ethernet address.
    uint8_t given[6];
    const char* text = std::getenv("QELMACADDRESS");
    if (text && std::strcmp(text, "none") == 0) return 0;
    if (text && ParseMacAddress(text, given)) {
        std::memcpy(mac, given, sizeof given);
        return 1;
    }
    ifreq request{};
    if (!FindDefaultRouteInterface(request.ifr_name)) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    // Only an Ethernet-like address has six bytes; a tunnel or loopback
    // interface answers with a family whose bytes mean nothing here.
    if (rc != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return 0;
    std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
    return 1;
}
