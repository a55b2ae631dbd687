// The target library stand-in's environment overrides, and what a mistyped
// QELTARGETID or QELMACADDRESS must not turn into.
#include <gtest/gtest.h>

#include "target/TargetLibrary.h"

#include <array>
#include <cstdlib>
#include <optional>

namespace {

TEST(TargetLibrary, TargetIdFromEnvironment) {
    const struct { const char* text; uint32_t id; } cases[] = {  // text null: unset
        {"0X1f", 0x1F}, {"0118", 118}, {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0x76}, {"0x", 0x76},
        {"12abc", 0x76}, {"-1", 0x76}, {" 7", 0x76}, {nullptr, 0x76}};
    for (const auto& c : cases) {
        c.text ? setenv("QELTARGETID", c.text, 1) : unsetenv("QELTARGETID");
        EXPECT_EQ(GetTargetID(), c.id) << (c.text ? c.text : "(unset)");
    }
}

// Malformed text answers as if the variable were unset: the default route's
// address, or a failure that leaves the caller's bytes alone.
TEST(TargetLibrary, MacAddressFromEnvironmentElseTheDefaultRoute) {
    using Mac = std::array<uint8_t, 6>;
    const Mac kGiven{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const auto ask = [](const char* text, Mac& mac) {
        text ? setenv("QELMACADDRESS", text, 1) : unsetenv("QELMACADDRESS");
        mac.fill(0xA5);
        return GetDefaultMACAddress(mac.data());
    };
    Mac routed, mac;
    const int32_t routedFilled = ask(nullptr, routed);
    const struct { const char* text; std::optional<Mac> mac; } cases[] = {
        {"02:1A:2B:3C:4D:5E", kGiven}, {"02:1a:2b:3c:4d:5e", kGiven}, {"02:1A:2B:3C:4D:5E:6F", {}},
        {"02:1A:2B:3C:4D", {}}, {"02-1A-2B-3C-4D-5E", {}}, {"02:1A:2B:3C:4D:5G", {}}};
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.text, mac), c.mac ? 1 : routedFilled) << c.text;
        EXPECT_EQ(mac, c.mac.value_or(routed)) << c.text;
    }
    EXPECT_EQ(GetDefaultMACAddress(nullptr), 0);
    unsetenv("QELMACADDRESS");
}

}  // namespace
