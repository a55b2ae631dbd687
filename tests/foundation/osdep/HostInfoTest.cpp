// HostInfo against the hardware addresses the kernel lists under
// /sys/class/net, which it does not read.
#include "foundation/osdep/HostInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

TEST(HostInfo, MacAddressesAreTheKernelsInInterfaceNameOrderWithoutZerosAndLoopbackLast) {
    // Six bytes of each: shorter addresses (tunnels) padded with zeros,
    // longer ones (InfiniBand) cut, an interface without one all zeros.
    std::map<std::string, std::string> byName;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        std::string mac;
        std::getline(std::ifstream(entry.path() / "address"), mac);
        byName[entry.path().filename()] = ((mac.empty() ? "00" : mac) + ":00:00:00:00:00").substr(0, 17);
    }
    std::vector<std::string> expected, reported;
    for (const auto& [name, mac] : byName)
        if (mac != "00:00:00:00:00:00" && std::find(expected.begin(), expected.end(), mac) == expected.end())
            expected.push_back(mac);
    for (const WString& mac : HostInfo::Instance().GetMACAddresses()) reported.push_back(testing::S(mac));
    EXPECT_EQ(reported, expected) << "the kernel lists " << ::testing::PrintToString(byName);
    EXPECT_EQ(HostInfo::Instance().GetAddresses().back().address, 0x7F000001u);
}

}  // namespace
}  // namespace qel::fnd::osdep
