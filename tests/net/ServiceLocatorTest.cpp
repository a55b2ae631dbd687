// The locator client against a scripted peer: the bytes it sends, what it
// makes of the answers, and how its waits end.
#include "net/ServiceLocator.h"

#include "foundation/osdep/Socket.h"
#include "net/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace qel::net {
namespace {

using test::ScriptedPeer;
using Replies = std::vector<std::optional<std::string>>;

// A status line and headers closed by the empty line. kAlive below is a bare status line, which a
// probe still takes as alive.
const std::string kOk = "HTTP/1.0 200 OK\r\nServer: Service Locator\r\n\r\n";
const std::string kNotFound = "HTTP/1.0 404 Not Found\r\n\r\n";
const std::string kAlive = "HTTP/1.1 200 OK\r\n";
// This is the probe WaitForServiceLocator sends, and GetServicePort sends it once before any
// query.
const std::string kProbe = "GET /dumpinfo HTTP/1.1\r\n\r\n";
const std::string kName = "Morvane/Web Servers/QEL System Web Server/http";
// This is kName with each slash and space percent-encoded, which is how a query for it goes out.
const std::string kQuery = "GET Morvane%2FWeb%20Servers%2FQEL%20System%20Web%20Server%2Fhttp HTTP/1.0\r\n\r\n";

// Points the client at a port through QELLOCATORPORT; overwrite flag 1 replaces the value left by
// an earlier case.
void Follow(uint16_t port) { setenv("QELLOCATORPORT", std::to_string(port).c_str(), 1); }

// Nobody listens on the port of a service that was given up decades ago.
constexpr uint16_t kNobody = 1;

TEST(ServiceLocatorRequests, ExactBytesAndWhatTheAnswerMakesOfThem) {
    // The path the target helpers build for T-1, with its dashes encoded as %2D; a service number
    // follows as %2F and the number.
    const std::string target = "Morvane%2FQuillon%20Real%2DTime%2FTargets%2FT%2D1%2FServices";
    // A mapping publish sends a whole percent-encoded HTTP answer after the name and '='. Its
    // Content-Length of 14 counts 'Mapping=8080' plus CR LF.
    const std::string mapping =
        "=HTTP%2F1%2E0%20200%20OK%0D%0AServer%3A%20Service%20Locator%0D%0APragma%3A%20no%2Dcache%0D%0AConnection%3A"
        "%20Close%0D%0AContent%2DLength%3A%2014%0D%0AContent%2DType%3A%20text%2Fhtml%0D%0A%0D%0AMapping%3D8080%0D%0A"
        " HTTP/1.0\r\n\r\n";
    const std::string end = " HTTP/1.0\r\n\r\n";
    // The call (its result as an integer), the peer's answer, the request
    // expected (empty: no connection at all) and the result.
    const struct { std::function<int()> call; std::string answer, request; int result; } cases[] = {
        {[] { return PublishServiceMapping(nullptr, "/a b", 8080); }, kOk, "GET publish?a%20b" + mapping, 1},
        {[] { return PublishServiceMapping("127.0.0.1", "a b", 8080); }, kNotFound, "GET publish?a%20b" + mapping, 0},
        {[] { return PublishServiceRedirect(nullptr, "r", "http://h:81/"); }, kNotFound,
         "GET publish?r=HTTP%2F1%2E0%20302%20Moved%20Temporarily%0D%0AServer%3A%20Service%20Locator%0D%0AConnection%3A"
         "%20Close%0D%0ALocation%3A%20http%3A%2F%2Fh%3A81%2F%0D%0A%0D%0A" + end, 1},
        {[] { return DeleteServiceMapping(nullptr, "/a"); }, kOk, "GET delete?a" + end, 1},
        {[] { return DeleteTargetService("localhost", "T-1", 2); }, kNotFound,
         "GET delete?" + target + "%2F2" + end, 0},
        {[] { return DeleteServiceTree(nullptr, "a"); }, kNotFound, "GET deletetree?a" + end, 1},
        {[] { return DeleteTargetServices(nullptr, "T-1"); }, kNotFound, "GET deletetree?" + target + end, 1},
        {[] { return GetServiceMapping(nullptr, ("/" + kName).c_str()); }, "HTTP/1.0 200 OK\r\nA: b\r\nPort=8080\r\n",
         kQuery, 8080},
        {[] { return GetTargetServicePort(nullptr, "T-1", 2); }, "Mapping=81\r\n", "GET " + target + "%2F2" + end, 81},
        {[] { return WaitForServiceLocator(nullptr, 0, 5000); }, kAlive, kProbe, 1},
        {[] { return PublishServiceMapping(nullptr, std::string(4097, 'a').c_str(), 1); }, kOk, "", 0},
        {[] { return DeleteServiceMapping("10.0.0.300", "a"); }, kOk, "", 0},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer({c.answer});
        Follow(peer.port);
        // The table counts a 404 as success for the redirect publish and the tree deletions, but
        // as failure for the mapping publish and the single target deletion.
        EXPECT_EQ(c.call(), c.result) << c.request;
        // Asking for zero requests returns at once, and for cases with no connection nothing must
        // have arrived.
        const std::vector<std::string> got = peer.Requests(c.request.empty() ? 0 : 1);
        EXPECT_EQ(got.empty() ? "" : got[0], c.request);
    }
}

// 70000 wraps to 70000 - 65536 = 4464, an overlong number saturates at 65535, ' -2' wraps to
// 65534, and digits stop at a non-digit, so 12ab gives 12.
TEST(ServiceLocatorQuery, ThePortOfTheFirstMappingOrPortLine) {
    const struct { std::optional<std::string> answer; uint16_t port; } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\nMapping=70000\r\n", 4464},  // cut to 16 bits
        {"Port=99999999999\r\nMapping=80\r\n", 65535},      // saturated first
        {"Mapping= -2\r\n", 65534},
        {"XPort=1\r\nPort=12ab\r\n", 12},
        {kNotFound, 0},
        {"Port=80", 0},                                    // ended before its line feed
        {std::string(1100, 'x') + "\r\nPort=80\r\n", 0},  // a line over 1,023 characters
        {std::nullopt, 0},                                 // silent: the read times out
    };
    for (const auto& c : cases) {
        ScriptedPeer peer({c.answer});
        Follow(peer.port);
        bool completed = false;
        EXPECT_EQ(GetServiceMapping(nullptr, "s", &completed), c.port) << c.answer.value_or("(silent)");
        // completed is true whenever the peer was reached, even when the answer holds no port or
        // never comes.
        EXPECT_TRUE(completed);
    }
    Follow(kNobody);
    bool completed = true;
    EXPECT_EQ(GetServiceMapping(nullptr, "s", &completed), 0);
    EXPECT_FALSE(completed);
}

// Probes repeat until one gets a 200 or the timeout runs out; -1 sets no limit, and here it ends
// on the second probe's 200.
TEST(ServiceLocatorWait, TrueOnceAProbeGetsA200) {
    const std::string notFound = "HTTP/1.1 404 Not Found\r\n";
    const struct { Replies replies; int32_t timeoutMs; bool alive; size_t probes; } cases[] = {
        {{notFound}, 300, false, 1},
        {{std::nullopt}, 300, false, 1},
        {{}, 300, false, 0},  // nobody listening
        {{notFound, kAlive}, 5000, true, 2},
        {{notFound, kAlive}, -1, true, 2},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.replies);
        Follow(kNobody);  // the port argument wins
        // With no replies the port points at kNobody, so the connect fails and no probe arrives.
        EXPECT_EQ(WaitForServiceLocator("127.0.0.1", c.replies.empty() ? kNobody : peer.port, c.timeoutMs), c.alive);
        EXPECT_EQ(peer.Requests(c.probes), std::vector<std::string>(c.probes, kProbe)) << c.timeoutMs;
    }
}

// A probe comes first, and only after a 200 are queries sent, one per whole second of the timeout.
// So 2500 ms allows two, 999 ms none, and a 404 to the probe stops before any query.
TEST(ServiceLocatorGetServicePort, AsksOncePerWholeSecondOnceTheLocatorAnswered) {
    const struct { Replies replies; int32_t timeoutMs; uint16_t port; size_t queries; } cases[] = {
        {{kAlive, kNotFound, kNotFound, kNotFound}, 2500, 0, 2},
        {{kAlive, kNotFound, "Port=8080\r\n"}, 2500, 8080, 2},
        {{kAlive, kNotFound}, 999, 0, 0},
        {{"HTTP/1.1 404 Not Found\r\n", kNotFound}, 1500, 0, 0},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.replies);
        Follow(peer.port);
        EXPECT_EQ(GetServicePort(kName.c_str(), c.timeoutMs), c.port);
        // The peer should record the probe followed by that many identical queries.
        std::vector<std::string> expected(c.queries + 1, kQuery);
        expected[0] = kProbe;
        EXPECT_EQ(peer.Requests(c.queries + 1), expected) << c.timeoutMs;
    }
}

// Each pass ends the call from this thread, by releasing the socket layer or by giving the watched
// stop. Either must end the call with 0, well inside its 20 s timeout.
TEST(ServiceLocatorInterruption, AReleaseOrAStopFromAnotherThreadEndsTheWholeCall) {
    using namespace std::chrono;
    for (const bool release : {true, false}) {
        // A silent locator holds the probe's read; a query answered 404 is
        // followed by a pause.
        ScriptedPeer peer(release ? Replies{std::nullopt} : Replies{kAlive, kNotFound, "Port=8080\r\n"});
        Follow(peer.port);
        fnd::osdep::StopSignal stop;
        int result = -1;
        const auto start = steady_clock::now();
        std::thread caller([&] {
            fnd::osdep::WatchStop watch(stop);
            result = release ? WaitForServiceLocator(nullptr, 0, 20000) : GetServicePort(kName.c_str(), 20000);
        });
        // Waits until the caller is held in its probe's read or, for the stop, in its pause after
        // the first query's 404.
        peer.Requests(release ? 1 : 2);
        release ? void(fnd::osdep::ReleaseSocketLayer()) : stop.Give();
        caller.join();
        EXPECT_EQ(result, 0) << release;
        EXPECT_LT(steady_clock::now() - start, seconds(10)) << "not cut short; release " << release;
        // The layer is acquired again so that the next pass and later tests can use sockets.
        ASSERT_TRUE(fnd::osdep::AcquireSocketLayer());
    }
}

}  // namespace
}  // namespace qel::net
