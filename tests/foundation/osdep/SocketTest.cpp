// The socket layer against a scripted peer on loopback: a thread with its own
// listening socket, written with plain system calls, that sends fixed bytes.
#include "foundation/osdep/Socket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace qel::fnd::osdep {
namespace {

constexpr int32_t kPatience = 5000;  // a bound for steps that should not wait at all

class ScriptedPeer {
public:
    enum Ending { kCloseAfterScript, kHoldUntilClientCloses };

    explicit ScriptedPeer(std::string script, Ending ending = kCloseAfterScript) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
        thread_ = std::thread([this, script = std::move(script), ending] { Serve(script, ending); });
    }
    ~ScriptedPeer() {
        Join();
        ::close(listener_);
    }
    // What the client sent, once it closed.
    const std::string& Received() {
        Join();
        return received_;
    }

    uint16_t port = 0;

private:
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    void Serve(const std::string& script, Ending ending) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPatience) != 1) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        ::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
        if (ending == kHoldUntilClientCloses) {
            pollfd reading{fd, POLLIN, 0};
            char buffer[256];
            ssize_t n = 1;
            while (n > 0 && ::poll(&reading, 1, kPatience) == 1)
                if ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received_.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::string received_;
    std::thread thread_;
};

Socket ConnectedTo(const ScriptedPeer& peer) {
    Socket socket;
    EXPECT_TRUE(socket.Create());
    EXPECT_TRUE(socket.Connect(LoopbackAddress(), peer.port, kPatience));
    return socket;
}

TEST(SocketReadLine, LinesAsTheCallerGetsThem) {
    struct Read {
        bool ok;
        std::string text;
    };
    const struct {
        std::string script;
        uint32_t size;
        std::vector<Read> reads;
    } cases[] = {
        {"Port=80\r\n", 64, {{true, "Port=80"}}},
        {"Port=80\nHost=a\r\n", 64, {{true, "Port=80"}, {true, "Host=a"}}},
        {"\r\n", 64, {{true, ""}}},
        {"Port=80", 64, {{false, "Port=80"}}},             // cut by the peer's close
        {"Port=80\n", 8, {{true, "Port=80"}}},             // exactly fills the buffer
        {"Port=800\nX\n", 8, {{false, "Port=80"}}},        // one character too long
        {std::string("Po\0rt=80\n", 9), 64, {{false, "Po"}}},  // a NUL would cut it silently
        {"Port=80\n", 1, {{false, ""}}},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.script);
        Socket socket = ConnectedTo(peer);
        for (const Read& expected : c.reads) {
            std::vector<char> buffer(c.size, 'x');
            EXPECT_EQ(socket.ReadLine(buffer.data(), c.size, kPatience), expected.ok) << c.script;
            EXPECT_EQ(std::string(buffer.data()), expected.text) << c.script;
        }
    }
}

TEST(SocketSend, ThePeerGetsEveryByteAndAClosedPeerRaisesNoSignal) {
    ScriptedPeer listening("", ScriptedPeer::kHoldUntilClientCloses);
    Socket socket = ConnectedTo(listening);
    const std::string big(200000, 'b');
    EXPECT_TRUE(socket.SendText("hello\n", kPatience));
    EXPECT_EQ(socket.SendAll(big.data(), static_cast<uint32_t>(big.size()), kPatience), big.size());
    socket.CloseGracefully(kPatience);
    EXPECT_FALSE(socket.IsValid());
    EXPECT_EQ(listening.Received(), "hello\n" + big);

    // Writing into a closed connection fails with EPIPE; without care the
    // process would die of SIGPIPE here.
    ScriptedPeer gone("");
    Socket orphan = ConnectedTo(gone);
    char end;
    EXPECT_EQ(orphan.ReceiveUpTo(&end, 1, kPatience), 0u);
    const std::string chunk(1 << 16, 'c');
    uint32_t sent = 0;
    for (int i = 0; i < 64 && sent == chunk.size() * i; ++i) sent += orphan.SendAll(chunk.data(), 1 << 16, kPatience);
    EXPECT_LT(sent, chunk.size() * 64);
}

TEST(SocketTimeouts, StepsEndAtTheirTimeOut) {
    // A port nobody listens on: bound, never listened to, so nothing else
    // takes it meanwhile.
    const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(bound, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(bound, reinterpret_cast<sockaddr*>(&at), &length);
    Socket refused;
    ASSERT_TRUE(refused.Create());
    EXPECT_FALSE(refused.Connect(LoopbackAddress(), ntohs(at.sin_port), kPatience));
    EXPECT_FALSE(refused.IsValid());
    ::close(bound);

    Socket unresolved;
    ASSERT_TRUE(unresolved.Create());
    EXPECT_FALSE(unresolved.Connect(ResolveHost("10.0.0.300"), 80, kPatience));

    ScriptedPeer silent("", ScriptedPeer::kHoldUntilClientCloses);
    Socket socket = ConnectedTo(silent);
    char buffer[16];
    EXPECT_EQ(socket.ReceiveUpTo(buffer, sizeof buffer, 100), 0u);
    EXPECT_FALSE(socket.ReadLine(buffer, sizeof buffer, 100));
    const WaitResult waited = socket.WaitReady(100, true, false);
    EXPECT_TRUE(waited.timedOut);
    EXPECT_FALSE(waited.readable || waited.interrupted);
}

TEST(SocketLayer, ReleaseInterruptsWaitsUntilAcquiredAgain) {
    ASSERT_TRUE(AcquireSocketLayer());
    ScriptedPeer silent("", ScriptedPeer::kHoldUntilClientCloses);
    Socket socket = ConnectedTo(silent);
    WaitResult inProgress;
    std::thread waiter([&] { inProgress = socket.WaitReady(10 * kPatience, true, false); });
    SleepMs(100);
    EXPECT_TRUE(ReleaseSocketLayer());
    waiter.join();
    EXPECT_TRUE(inProgress.interrupted);
    EXPECT_FALSE(inProgress.timedOut);

    // A wait begun after the release must not slip through either.
    char byte;
    EXPECT_FALSE(socket.ReadLine(&byte, 1, 10 * kPatience));
    EXPECT_TRUE(socket.WaitReady(10 * kPatience, true, false).interrupted);
    EXPECT_FALSE(ReleaseSocketLayer());

    ASSERT_TRUE(SocketInit().Ok());
    EXPECT_TRUE(socket.WaitReady(50, true, false).timedOut);
}

TEST(SocketListen, AcceptsAConnectionOnTheChosenPort) {
    Socket listener;
    ASSERT_TRUE(listener.Create());
    ASSERT_TRUE(listener.Bind(0));
    EXPECT_NE(listener.localPort, 0u);
    EXPECT_EQ(listener.Accept(50), nullptr);

    Socket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect(LoopbackAddress(), static_cast<uint16_t>(listener.localPort), kPatience));
    std::unique_ptr<Socket> accepted = listener.Accept(kPatience);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->peerAddress, LoopbackAddress());
    EXPECT_TRUE(accepted->IsLocalAddress());
    EXPECT_TRUE(accepted->SendText("hi\n", kPatience));
    char line[8];
    EXPECT_TRUE(client.ReadLine(line, sizeof line, kPatience));
    EXPECT_STREQ(line, "hi");
}

TEST(ResolveHost, DottedQuadsAsWrittenAndNamesThroughTheResolver) {
    const struct {
        const char* name;
        uint32_t address;
    } cases[] = {
        {nullptr, 0x7F000001u},       {"", 0x7F000001u},
        {"10.0.0.1", 0x0A000001u},    {"192.168.001.010", 0xC0A8010Au},
        {"10.0.0.300", 0xFFFFFFFFu},  {"10.0.0.1.5", 0xFFFFFFFFu},
        {"localhost", 0x7F000001u},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveHost(c.name), c.address) << (c.name ? c.name : "(null)");
}

}  // namespace
}  // namespace qel::fnd::osdep
