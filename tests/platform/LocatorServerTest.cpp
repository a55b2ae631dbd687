// The service locator against what no well-behaved client sends: malformed
// and oversized requests, a full store, silent and surplus connections.
#include <gtest/gtest.h>

#include "LocatorServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

using qel::locator::StatusAnswer;

struct Locator {
    ~Locator() { server.Stop(); }  // then the thread is joined
    qel::locator::LocatorServer server;
    std::jthread thread{[this] { server.Run(); }};
};

int Connect(const Locator& locator) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};  // bounds every wait of a test on a faulty server
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in where{AF_INET, htons(locator.server.Port()), {htonl(INADDR_LOOPBACK)}, {}};
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    return fd;
}

// Everything the locator sends until it closes the connection.
std::string ReadAll(int fd) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n == 0 ? answer : answer + "(not closed)";
}

TEST(LocatorServer, HostileRequestsAndAFullStoreAreRefused) {
    Locator locator{{"127.0.0.1", 0, {.maxEntries = 2, .maxStoredBytes = 40}}};
    const std::string x35(35, 'x'), kBad = StatusAnswer(400), kOk = StatusAnswer(200), kFull = StatusAnswer(507);
    const struct { std::string request, answer; } cases[] = {
        {"GARBAGE", kBad}, {"GET  x HTTP/1.0", kBad}, {"GET A\tB HTTP/1.0", kBad}, {"GET %4 HTTP/1.0", kBad},
        {"GET %zz HTTP/1.0", kBad}, {"GET x HTTP/2.0", kBad}, {"GET publish?a HTTP/1.0", kBad},
        {"GET publish?=x HTTP/1.0", kBad}, {"POST x HTTP/1.0", StatusAnswer(405)},
        {"GET " + std::string(20000, 'A'), StatusAnswer(431)}, {"GET publish?a=1 HTTP/1.0", kOk},
        // A line break in a name may not forge a line of the list.
        {"GET publish?A%0AB=2 HTTP/1.0", kOk}, {"GET dumpinfo HTTP/1.0", StatusAnswer(200, "A%0AB\r\na\r\n")},
        {"GET publish?c=3 HTTP/1.0", kFull}, {"GET publish?a=" + x35 + "12345 HTTP/1.0", kFull},
        {"GET publish?a=" + x35 + " HTTP/1.0", kOk}, {"GET a HTTP/1.0", x35},  // a name's room is reused
    };
    for (const auto& c : cases) {
        const int fd = Connect(locator);
        const std::string request = c.request + "\r\n\r\n";
        EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(ReadAll(fd), c.answer) << c.request.substr(0, 80);
    }
}

TEST(LocatorServer, SilentClientsAreRefusedBeyondTheLimitAndDroppedAtTheDeadline) {
    Locator locator{{"127.0.0.1", 0, {.maxConnections = 2, .requestTimeoutMs = 200}}};
    const int silent[] = {Connect(locator), Connect(locator)};
    // The refused client sends nothing: bytes the locator never reads would
    // turn its close into a reset that can overtake the answer.
    EXPECT_EQ(ReadAll(Connect(locator)), StatusAnswer(503));
    for (int fd : silent) EXPECT_EQ(ReadAll(fd), "");
}

}  // namespace
