// Time-based GUIDs as their users see them: never the same twice from any
// thread, increasing timestamps in real time, version and variant, the node.
#include "foundation/CreateGuid.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <thread>

#include "foundation/FoundationTestSupport.h"
#include "foundation/osdep/HostInfo.h"

namespace qel::fnd {
namespace {

uint64_t Timestamp(const Guid& g) {
    return static_cast<uint64_t>(g.Data3 & 0x0FFF) << 48 | static_cast<uint64_t>(g.Data2) << 32 | g.Data1;
}
std::vector<uint8_t> Node(const Guid& g) { return std::vector<uint8_t>(g.Data4 + 2, g.Data4 + 8); }

TEST(CreateGuid, NeverRepeatsFromAnyThreadAndTimestampsIncrease) {
    // One fixed node, so that only the time and the clock sequence keep the
    // identifiers apart; the last row is made alone, before the others.
    const std::vector<WString> mac{L"02:00:00:00:00:01"};
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<Guid>> made(kThreads + 1);
    auto make = [&](int row) {
        for (int i = 0; i < kEach; ++i) made[row].push_back(CreateGuid(mac));
    };
    make(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(make, t);
    for (std::thread& t : threads) t.join();

    std::set<std::string> texts;
    for (const std::vector<Guid>& row : made)
        for (size_t i = 0; i < row.size(); ++i) {
            const std::string& text = *texts.insert(testing::S(row[i].ToString())).first;
            ASSERT_TRUE(text[15] == '1' && std::string("89AB").find(text[20]) != std::string::npos) << text;
            ASSERT_TRUE(i == 0 || Timestamp(row[i - 1]) < Timestamp(row[i])) << text;
        }
    EXPECT_EQ(texts.size(), size_t{kThreads + 1} * kEach);
    // 100-ns ticks from 1582-10-14, a day before RFC 4122's epoch.
    const auto seconds = static_cast<int64_t>(Timestamp(made[kThreads][0]) / 10'000'000);
    EXPECT_NEAR(seconds - 86'400 - 12'219'292'800, static_cast<int64_t>(std::time(nullptr)), 60);
}

TEST(CreateGuid, NodeIsTheFirstMacAddressOrRandomWithTopAndMulticastBits) {
    EXPECT_EQ(Node(CreateGuid({L"0a:1B:2c:3D:4e:5F", L"02:00:00:00:00:02"})),
              (std::vector<uint8_t>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}));
    const std::vector<std::vector<WString>> noMac{
        {}, {L"0a:1b:2c:3d:4e"}, {L"0a-1b-2c-3d-4e-5f"}, {L"0a:1b:2c:3d:4e:5g"}, {L"g0:1b:2c:3d:4e:5f"}};
    uint8_t differ = 0;  // bits in which a byte of a node differs from its first
    for (const std::vector<WString>& macs : noMac)
        for (int i = 0; i < 4; ++i) {
            const std::vector<uint8_t> node = Node(CreateGuid(macs));
            EXPECT_EQ(node[0] & 0x81, 0x81) << ::testing::PrintToString(node);
            for (uint8_t byte : node) differ |= byte ^ node[0];
        }
    EXPECT_EQ(differ, 0xFF);
    const std::vector<WString> system = osdep::HostInfo::Instance().GetMACAddresses();
    const Guid made = CreateGuid();
    if (system.empty()) EXPECT_EQ(made.Data4[2] & 0x81, 0x81);
    else EXPECT_EQ(Node(made), Node(CreateGuid({system[0]}))) << testing::S(system[0]);
}

}  // namespace
}  // namespace qel::fnd
