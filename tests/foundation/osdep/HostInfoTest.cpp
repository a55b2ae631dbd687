// HostInfo against what the kernel says by other roads: the addresses under
// /sys/class/net, each interface's own IPv4 address, the machine's name.
#include "foundation/osdep/HostInfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using testing::S;

constexpr char kZeroMac[] = "00:00:00:00:00:00";

// The interface's primary IPv4 address, 0 when it has none.
uint32_t InterfaceAddress(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, SIOCGIFADDR, &request) == 0;
    ::close(fd);
    return ok ? ntohl(reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr.s_addr) : 0;
}

TEST(HostInfo, InterfacesWithAHardwareAddressComeFirstInNameOrderAndLoopbackLast) {
    // Six bytes of each address the kernel lists: short ones (tunnels) padded
    // with zeros, long ones (InfiniBand) cut.
    std::map<std::string, std::string> byName;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        std::string mac;
        if (!std::getline(std::ifstream(entry.path() / "address"), mac)) continue;
        while (mac.size() < 17) mac += ":00";
        byName[entry.path().filename()] = mac.substr(0, 17);
    }
    std::vector<std::string> macs, seen;
    std::vector<uint32_t> addresses;
    for (const auto& [name, mac] : byName) {
        seen.push_back(name + "=" + mac);
        if (mac == kZeroMac) continue;
        addresses.push_back(InterfaceAddress(name));
        if (std::find(macs.begin(), macs.end(), mac) == macs.end()) macs.push_back(mac);
    }
    std::vector<std::string> reported;
    for (const WString& mac : HostInfo::Instance().GetMACAddresses()) reported.push_back(S(mac));
    EXPECT_EQ(reported, macs) << "the kernel lists " << ::testing::PrintToString(seen);

    const std::vector<HostInfo::Address> all = HostInfo::Instance().GetAddresses();
    ASSERT_GE(all.size(), addresses.size() + 1);
    for (size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(all[i].address, addresses[i]) << seen[i];
    EXPECT_EQ(all.back().address, 0x7F000001u);
    EXPECT_EQ(S(all.back().mac), kZeroMac);
}

TEST(HostInfo, HostNamesAreLocalhostThenTheMachinesName) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    std::vector<std::string> expected{"localhost"};
    if (expected.front() != name) expected.push_back(name);
    std::vector<std::string> names;
    for (const WString& n : HostInfo::Instance().GetHostNames()) names.push_back(S(n));
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace qel::fnd::osdep
