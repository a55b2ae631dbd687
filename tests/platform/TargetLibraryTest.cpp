// The target library stand-in as the announcer calls it: the product
// identifier from QELTARGETID, and the default route's hardware address as the
// kernel shows it under /sys/class/net.
#include <gtest/gtest.h>

#include "target/TargetLibrary.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

TEST(TargetLibrary, TargetIdFromEnvironment) {
    struct Case {
        const char* text;  // null: the variable is unset
        uint32_t id;
    } const cases[] = {
        {nullptr, 0x76},   {"0x76", 0x76},        {"118", 118},        {"0X1f", 0x1F},
        {"0118", 118},     {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0x76}, {"", 0x76},
        {"0x", 0x76},      {"12abc", 0x76},       {"-1", 0x76},        {" 7", 0x76},
    };
    for (const Case& c : cases) {
        if (c.text)
            setenv("QELTARGETID", c.text, 1);
        else
            unsetenv("QELTARGETID");
        EXPECT_EQ(GetTargetID(), c.id) << (c.text ? c.text : "(unset)");
    }
    unsetenv("QELTARGETID");
}

// What the kernel says the default route's interface is and, when it is
// Ethernet-like, its address: an oracle independent of the ioctl the library
// uses.
std::optional<std::array<uint8_t, 6>> ExpectedDefaultMac(bool& haveRoute) {
    haveRoute = false;
    std::ifstream routes("/proc/net/route");
    std::string line, iface, destination, gateway, flags, refs, use, metric, mask;
    std::getline(routes, line);
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        fields >> iface >> destination >> gateway >> flags >> refs >> use >> metric >> mask;
        if (destination == "00000000" && mask == "00000000" && (std::stoul(flags, nullptr, 16) & 1)) {
            haveRoute = true;
            break;
        }
    }
    if (!haveRoute) return std::nullopt;
    std::string type, address;
    std::ifstream("/sys/class/net/" + iface + "/type") >> type;
    std::ifstream("/sys/class/net/" + iface + "/address") >> address;
    std::array<unsigned, 6> b{};
    if (type != "1" || std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
                                   &b[5]) != 6)
        return std::nullopt;
    std::array<uint8_t, 6> mac{};
    for (size_t i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
    return mac;
}

TEST(TargetLibrary, DefaultMacIsTheDefaultRouteInterfaceAddress) {
    bool haveRoute = false;
    auto expected = ExpectedDefaultMac(haveRoute);
    // A sentinel shows that a failure leaves the caller's bytes alone.
    std::array<uint8_t, 6> mac;
    mac.fill(0xA5);
    int32_t filled = GetDefaultMACAddress(mac.data());
    if (expected) {
        ASSERT_NE(filled, 0);
        EXPECT_EQ(mac, *expected);
    } else {
        EXPECT_EQ(filled, 0) << (haveRoute ? "default route on a non-Ethernet interface" : "no default route");
        EXPECT_EQ(mac, (std::array<uint8_t, 6>{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
    }
    EXPECT_EQ(GetDefaultMACAddress(nullptr), 0);
}

}  // namespace
