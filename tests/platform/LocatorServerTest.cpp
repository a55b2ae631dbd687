// The service locator as its clients see it over a loopback socket: the
// exchanges the plug-in makes, and what a careless or hostile client gets.
#include <gtest/gtest.h>

#include "LocatorServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using qel::locator::Limits;
using qel::locator::LocatorServer;

class Locator {
public:
    explicit Locator(const Limits& limits = {}) : server_("127.0.0.1", 0, limits), thread_([this] { server_.Run(); }) {}
    ~Locator() {
        server_.Stop();
        thread_.join();
    }
    uint16_t Port() const { return server_.Port(); }

private:
    LocatorServer server_;
    std::thread thread_;
};

int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds every wait of a test on a faulty server.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    return fd;
}

// Everything the locator sends until it closes.
std::string ReadAll(int fd) {
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    return answer;
}

std::string Exchange(uint16_t port, const std::string& request) {
    int fd = Connect(port);
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer = ReadAll(fd);
    close(fd);
    return answer;
}

// As the plug-in's client escapes names and replies: all but letters and digits.
std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : hex;
    }
    return out;
}

std::string Answer(const std::string& status, const std::string& body = "") {
    return "HTTP/1.0 " + status + "\r\nServer: Service Locator\r\nConnection: Close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

const std::string kWeb = "Morvane/Web Servers/QEL System Web Server/http";
const std::string kReply =
    "HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\nConnection: Close\r\n"
    "Content-Length: 14\r\nContent-Type: text/html\r\n\r\nMapping=8080\r\n";

std::string Get(const std::string& target, const char* version = "HTTP/1.0") {
    return "GET " + target + " " + version + "\r\n\r\n";
}

TEST(LocatorServer, Exchanges) {
    Locator locator;
    struct Case {
        std::string request, answer;
    } const cases[] = {
        {Get("/dumpinfo", "HTTP/1.1"), Answer("200 OK")},
        {Get(Escape(kWeb)), Answer("404 Not Found")},
        {Get("publish?" + Escape(kWeb) + "=" + Escape(kReply)), Answer("200 OK")},
        {Get(Escape(kWeb)), kReply},
        {Get("/Morvane/Web%20Servers/QEL%20System%20Web%20Server/http"), kReply},
        {Get("publish?" + Escape("/A/B") + "=x"), Answer("200 OK")},
        {Get("publish?" + Escape("A/B/C") + "=y"), Answer("200 OK")},
        {Get("publish?" + Escape("A/BC") + "=z"), Answer("200 OK")},
        {Get("A\tB"), Answer("400 Bad Request")},
        {Get("/dumpinfo"), Answer("200 OK", "A/B\r\nA/B/C\r\nA/BC\r\n" + kWeb + "\r\n")},
        {Get("deletetree?" + Escape("A/B")), Answer("200 OK")},
        {Get("delete?" + Escape(kWeb)), Answer("200 OK")},
        {Get("delete?" + Escape(kWeb)), Answer("404 Not Found")},
        {Get("/dumpinfo"), Answer("200 OK", "A/BC\r\n")},
        {"GARBAGE\r\n\r\n", Answer("400 Bad Request")},
        {Get("%4"), Answer("400 Bad Request")},
        {Get("%zz"), Answer("400 Bad Request")},
        {Get("x", "HTTP/2.0"), Answer("400 Bad Request")},
        {"GET  x HTTP/1.0\r\n\r\n", Answer("400 Bad Request")},
        {Get("publish?noseparator"), Answer("400 Bad Request")},
        {Get("publish?=x"), Answer("400 Bad Request")},
        {"POST x HTTP/1.0\r\n\r\n", Answer("405 Method Not Allowed")},
        {"GET " + std::string(20000, 'A'), Answer("431 Request Header Fields Too Large")},
    };
    for (const Case& c : cases) EXPECT_EQ(Exchange(locator.Port(), c.request), c.answer) << c.request.substr(0, 80);
}

TEST(LocatorServer, StoreIsBounded) {
    Limits limits;
    limits.maxEntries = 2;
    limits.maxStoredBytes = 40;
    Locator locator(limits);
    EXPECT_EQ(Exchange(locator.Port(), Get("publish?a=1")), Answer("200 OK"));
    EXPECT_EQ(Exchange(locator.Port(), Get("publish?b=2")), Answer("200 OK"));
    EXPECT_EQ(Exchange(locator.Port(), Get("publish?c=3")), Answer("507 Insufficient Storage"));
    EXPECT_EQ(Exchange(locator.Port(), Get("publish?a=" + std::string(40, 'x'))), Answer("507 Insufficient Storage"));
    // Replacing a name reuses its room.
    EXPECT_EQ(Exchange(locator.Port(), Get("publish?a=" + std::string(30, 'x'))), Answer("200 OK"));
    EXPECT_EQ(Exchange(locator.Port(), Get("a")), std::string(30, 'x'));
}

TEST(LocatorServer, SilentClientsAreRefusedBeyondTheLimitAndDroppedAtTheDeadline) {
    Limits limits;
    limits.maxConnections = 2;
    limits.requestTimeoutMs = 200;
    Locator locator(limits);
    int silent[] = {Connect(locator.Port()), Connect(locator.Port())};
    // The refused client sends nothing: bytes the locator never reads would
    // turn its close into a reset that can overtake the answer.
    int refused = Connect(locator.Port());
    EXPECT_EQ(ReadAll(refused), Answer("503 Service Unavailable"));
    close(refused);
    for (int fd : silent) {
        char byte;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "still open after the deadline";
        close(fd);
    }
    EXPECT_EQ(Exchange(locator.Port(), Get("/dumpinfo")), Answer("200 OK"));
}

}  // namespace
