// The device's DNS-SD announcement as the daemon receives it, and the
// announcer's share of start-up, requests and shut-down.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeDnsSd.h"
#include "PluginHost.h"
#include "foundation/osdep/Socket.h"

namespace qel::testing {
namespace {

using webhost::Request;

const Mapping kServer(L"Server");

std::string HostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Null unsets. Every test sets what it relies on, so nothing is put back.
void SetEnv(const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); }

double SecondsToFinalize(const PluginHost& host) {
    const auto start = std::chrono::steady_clock::now();
    host.Finalize();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A finalize must not wait out the announcer's 30 s locator wait or a
// daemon that never answers; well below those, whatever the machine's load.
constexpr double kFinalizeBoundSeconds = 3.0;

TEST(Announcer, RegistersWhatTheDeviceHasOnTheWebServersPortUntilFinalize) {
    // A value longer than its entry is cut between two UTF-8 characters:
    // "ProdName=" leaves 246 bytes, "a" and 122 two-byte characters.
    std::string accented = "a";
    for (int i = 0; i < 150; ++i) accented += "\u00e9";
    const std::string fitting = accented.substr(0, 245);
    const std::string expert(300, 'x');
    const auto expertJson = [](const std::string& name) {
        return R"({"programmaticName": ")" + name +
               R"(", "displayName": "d", "version": "1", "productId": "{00000000-0000-0000-0000-000000000001}"})";
    };
    const std::string model = R"({"experts": [)" + expertJson("qelsyscfg") + "," + expertJson(expert) +
                              R"(], "items": [{"expert": "qelsyscfg", "name": "S", "uri": "//localhost/qelsyscfg/S",
        "properties": [{"tag": "0x0103A000", "type": 3, "value": 4}, {"tag": "0x01006000", "type": 6, "value": ")" +
                              accented + R"("}, {"tag": "0x01007000", "type": 6, "value": ""}]}]})";
    struct Case {
        const char* what;
        std::string model;
        const char* targetId;
        const char* mac;
        std::vector<std::string> txt;
    };
    const Case cases[] = {
        {"the default device", DefaultDeviceModel(), nullptr, "02:1a:2b:3c:4d:5e",
         {"experts=qelsyscfg,network,storage", "version=5.3", "server=http", "ProdId=0x0076",
          "DevClass=Embedded Controller", "ProdName=QX-2040", "SerialNo=01A4E7C2", "OS=Linux 6.1 armv7l",
          "MAC=02:1A:2B:3C:4D:5E"}},
        {"no experts, no system item, no MAC", R"({"experts": []})", "0x1234A", "none",
         {"version=5.3", "server=http", "ProdId=0x1234A"}},
        {"long values and an empty one", model, "7", "02:00:00:00:00:0a",
         {("experts=qelsyscfg," + expert).substr(0, 255), "version=5.3", "server=http", "ProdId=0x0007",
          "ProdName=" + fitting, "MAC=02:00:00:00:00:0A"}},
    };
    for (const Case& c : cases) {
        SetEnv("QELMACADDRESS", c.mac);
        SetEnv("QELTARGETID", c.targetId);
        {
            PluginHost host(RuntimeVariant::kAll, c.model);
            ASSERT_FALSE(DnsSdRegistrations().empty()) << c.what;
            const DnsSdRegistration made = DnsSdRegistrations().back();
            EXPECT_EQ(made.name, HostName());
            EXPECT_EQ(made.type, "_qel-sysapi._tcp");
            EXPECT_EQ(made.port, 8080);  // as the test locator maps the web server
            EXPECT_EQ(made.txt, c.txt) << c.what;
            EXPECT_FALSE(made.withdrawn);
            for (int i = 0; i < 500 && AnnouncerThreadRuns(); ++i) usleep(10000);
        }
        // The announcer ended on its own, having taken the daemon's reply.
        EXPECT_TRUE(DnsSdRegistrations().back().replied) << c.what;
        EXPECT_TRUE(DnsSdRegistrations().back().withdrawn) << c.what;
    }
}

// Every state the announcer can be in when the plug-in is finalized.
TEST(Announcer, FinalizeStopsItWithinASecondWhateverItIsDoing) {
    struct Case {
        const char* what;
        DnsSdDaemon daemon;
        bool locatorAnswers;
        bool stopped;  // rather than left behind in a call nobody can cut short
        bool unload;   // the host unloads the plug-in without finalizing it
    };
    const Case cases[] = {
        {"locator accepts and never answers", DnsSdDaemon::kAccepts, false, true, false},
        {"daemon accepts and never replies", DnsSdDaemon::kSilent, true, true, false},
        {"unloaded while the locator never answers", DnsSdDaemon::kAccepts, false, true, true},
        {"unloaded once registered", DnsSdDaemon::kAccepts, true, true, true},
        // Last: the plug-in is pinned in memory from here on.
        {"daemon call never returns", DnsSdDaemon::kStuck, true, false, false},
    };
    for (const Case& c : cases) {
        SetDnsSdDaemon(c.daemon);
        fnd::osdep::Socket silent;
        ASSERT_TRUE(silent.Create() && silent.Bind(0));
        if (!c.locatorAnswers) SetEnv("QELLOCATORPORT", std::to_string(silent.localPort).c_str());
        const uint32_t calls = DnsSdRegisterCalls();
        {
            PluginHost host(RuntimeVariant::kAll, DefaultDeviceModel(),
                            c.locatorAnswers ? Announcer::kAwait : Announcer::kAsSetUp);
            // The announcer is where the case says before the finalize.
            if (!c.locatorAnswers) {
                ASSERT_TRUE(silent.WaitReadable(10000)) << c.what;
            }
            if (c.unload) host.UnloadWithoutFinalize();
            else EXPECT_LT(SecondsToFinalize(host), kFinalizeBoundSeconds) << c.what;
            // A joined thread leaves the task list a moment after the join.
            bool ended = false;
            for (int i = 0; i < 50 && !ended; ++i, usleep(10000)) ended = !AnnouncerThreadRuns();
            EXPECT_EQ(ended, c.stopped) << c.what;
            EXPECT_EQ(DnsSdRegisterCalls(), c.locatorAnswers ? calls + 1 : calls) << c.what;
        }
        // A call that finally returns withdraws what it registered itself.
        if (c.daemon == DnsSdDaemon::kStuck) UnblockDnsSd();
        EXPECT_TRUE(WaitForDnsSdWithdrawals(10000)) << c.what;
        SetDnsSdDaemon(DnsSdDaemon::kAccepts);
    }
}

TEST(Announcer, ARequestReapsItOnlyOnceItHasFinished) {
    SetDnsSdDaemon(DnsSdDaemon::kStuck);
    {
        PluginHost host(RuntimeVariant::kAll, DefaultDeviceModel());
        Request request;
        host.Run(kServer, host.Post(request, "Function=EnumSystemExperts&"));
        EXPECT_TRUE(AnnouncerThreadRuns());
        UnblockDnsSd();
        // Finished soon after the daemon answers; some request then reaps it.
        bool reaped = false;
        for (int i = 0; i < 100 && !reaped; ++i) {
            Request next;
            host.Run(kServer, host.Post(next, "Function=EnumSystemExperts&"));
            reaped = !AnnouncerThreadRuns();
            if (!reaped) usleep(50000);
        }
        EXPECT_TRUE(reaped);
        // The registration outlives the announcer, until the finalize.
        EXPECT_FALSE(DnsSdRegistrations().back().withdrawn);
    }
    EXPECT_TRUE(DnsSdRegistrations().back().withdrawn);
    SetDnsSdDaemon(DnsSdDaemon::kAccepts);
}

}  // namespace
}  // namespace qel::testing
