// What the locator client's tests leave out of the socket layer: line reads
// at their edges, the dotted quads, and stops outside a client's call.
#include "foundation/osdep/Socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/ScriptedPeer.h"

namespace qel::fnd::osdep {
namespace {

constexpr int32_t kPatience = 5000;  // a bound for steps that should not wait at all

TEST(SocketReadLine, LinesAsTheCallerGetsThem) {
    struct Read { bool ok; std::string text; };
    const struct { std::string script; uint32_t size; std::vector<Read> reads; } cases[] = {
        {"Port=80\nHost=a\r\n", 64, {{true, "Port=80"}, {true, "Host=a"}}},
        {"\r\n", 64, {{true, ""}}},
        {"Port=80", 64, {{false, "Port=80"}}},                 // cut by the peer's close
        {"Port=80\n", 8, {{true, "Port=80"}}},                 // exactly fills the buffer
        {"Port=800\nX\n", 8, {{false, "Port=80"}}},            // one character too long
        {std::string("Po\0rt=80\n", 9), 64, {{false, "Po"}}},  // a NUL would cut it silently
        {"Port=80\n", 1, {{false, ""}}},
    };
    for (const auto& c : cases) {
        test::ScriptedPeer peer({c.script});
        Socket socket;
        ASSERT_TRUE(socket.Create() && socket.Connect(LoopbackAddress(), peer.port, kPatience) &&
                    socket.SendText("\r\n\r\n", kPatience));
        for (const Read& expected : c.reads) {
            std::vector<char> buffer(c.size, 'x');
            EXPECT_EQ(socket.ReadLine(buffer.data(), c.size, kPatience), expected.ok) << c.script;
            EXPECT_EQ(std::string(buffer.data()), expected.text) << c.script;
        }
    }
}

TEST(SocketLayer, AReleaseHoldsUntilAcquiredAndAStopOnlyForItsThread) {
    ASSERT_TRUE(SocketInit().Ok());
    EXPECT_TRUE(ReleaseSocketLayer());
    EXPECT_FALSE(PauseMs(10 * kPatience));  // begun after the release
    EXPECT_FALSE(ReleaseSocketLayer());
    ASSERT_TRUE(AcquireSocketLayer());
    EXPECT_TRUE(PauseMs(10));

    StopSignal stop;
    stop.Give();  // before the thread's first wait
    bool stopped = false;
    std::thread watching([&] {
        WatchStop watch(stop);
        stopped = !PauseMs(10 * kPatience);
    });
    watching.join();
    EXPECT_TRUE(stopped && stop.Given());
    EXPECT_TRUE(PauseMs(10));  // this thread does not watch it
}

TEST(ResolveHost, DottedQuadsAsWrittenAndNamesThroughTheResolver) {
    const struct { const char* name; uint32_t address; } cases[] = {
        {nullptr, 0x7F000001u},      {"", 0x7F000001u},         {"10.0.0.1", 0x0A000001u},
        {"192.168.001.010", 0xC0A8010Au}, {"10.0.0.300", 0xFFFFFFFFu}, {"10.0.0.1.5", 0xFFFFFFFFu},
        {"localhost", 0x7F000001u},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveHost(c.name), c.address) << (c.name ? c.name : "(null)");
}

}  // namespace
}  // namespace qel::fnd::osdep
