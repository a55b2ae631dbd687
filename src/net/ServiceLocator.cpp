// The service locator client: one request per connection, each step bounded.
#include "net/ServiceLocator.h"

#include "foundation/osdep/Socket.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qel::net {

namespace {

using fnd::osdep::Socket;

// Used whenever "QELLOCATORPORT" is unset, empty, holds anything but decimal digits, or is 0 or
// above 65535.
constexpr uint16_t kDefaultPort = 3580;
constexpr int32_t kStepMs = 5000;  // connect, send, each read, and the drain at the close
// The pause between attempts in WaitForEver, WaitForServiceLocator (cut to the time left there)
// and GetServicePort, whose count of attempts is its time-out divided by 1000.
constexpr int32_t kRetryMs = 1000;
// UrlEncodeName scans at most one byte past this limit with strnlen: 4096 bytes are encoded (at
// most 12288 characters), while 4097 or more give an empty result.
constexpr size_t kMaxEncodedText = 4096;
// TargetServices appends "/<target>/Services" to this root, and TargetService appends "/<number>"
// after that.
constexpr const char* kTargetsRoot = "Morvane/Quillon Real-Time/Targets";

// Only one slash is dropped, so "//a" becomes "/a", which UrlEncodeName turns into "%2Fa". Null
// passes through, UrlEncodeName returns empty for it, and the callers then send nothing.
const char* WithoutLeadingSlash(const char* name) { return name && *name == '/' ? name + 1 : name; }

// atoi's reading (blanks, a sign, digits) without its undefined behaviour
// on overflow: saturated, then cut to 16 bits as a port is stored.
uint16_t PortNumber(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    // The sign is noted before it is skipped. For "-5", value 5 becomes -5, and the cast to 16
    // bits gives 65531.
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = std::min<int64_t>(value * 10 + (*text - '0'), INT64_C(1) << 32);
    value = std::clamp<int64_t>(negative ? -value : value, INT_MIN, INT_MAX);
    return static_cast<uint16_t>(value);
}

// `answer` starts zero-filled and at most 255 bytes are read into it, so it is always
// NUL-terminated for strncmp. `sent` is false unless the connect and the whole send succeeded.
struct Exchange {
    bool sent = false;
    char answer[256] = {};
};

// Sends `request` and reads up to 255 bytes of the answer.
Exchange Send(const char* host, const std::string& request) {
    Exchange exchange;
    Socket socket;
    if (!socket.Create() || !socket.Connect(fnd::osdep::ResolveHost(host), ServiceLocatorPort(), kStepMs))
        return exchange;
    // The answer is read only when the request went out whole. How much was read is not kept: an
    // empty answer simply leaves the buffer zeroed, which Succeeded then rejects.
    exchange.sent = socket.SendText(request.c_str(), kStepMs);
    if (exchange.sent) socket.ReceiveUpTo(exchange.answer, sizeof exchange.answer - 1, kStepMs);
    socket.CloseGracefully(kStepMs);
    return exchange;
}

bool Succeeded(const Exchange& exchange) {
    // All 13 characters are compared, the space included, so only an HTTP/1.0 status line with
    // exactly 200 counts as success.
    return exchange.sent && std::strncmp(exchange.answer, "HTTP/1.0 200 ", 13) == 0;
}

// The stored reply travels URL-encoded as the query value after "=". If the name or the reply
// encodes to empty (null, over 4096 bytes, or out of memory), nothing is sent and the default
// Exchange has sent false.
Exchange Publish(const char* host, const char* serviceName, const std::string& reply) {
    const std::string name = UrlEncodeName(WithoutLeadingSlash(serviceName));
    const std::string encodedReply = UrlEncodeName(reply.c_str());
    if (name.empty() || encodedReply.empty()) return {};
    return Send(host, "GET publish?" + name + "=" + encodedReply + " HTTP/1.0\r\n\r\n");
}

// `command` is "delete" or "deletetree", written as the request's path before the encoded name.
Exchange Delete(const char* host, const char* serviceName, const char* command) {
    const std::string name = UrlEncodeName(WithoutLeadingSlash(serviceName));
    if (name.empty()) return {};
    return Send(host, std::string("GET ") + command + "?" + name + " HTTP/1.0\r\n\r\n");
}

std::string TargetServices(const char* targetName) {
    // A null target gives "<root>//Services".
    return std::string(kTargetsRoot) + "/" + (targetName ? targetName : "") + "/Services";
}

std::string TargetService(const char* targetName, int32_t serviceNumber) {
    // Target "T1" with number 7 gives "<root>/T1/Services/7".
    return TargetServices(targetName) + "/" + std::to_string(serviceNumber);
}

// Sends the probe and reads its status line within `timeoutMs`. The locator
// answers one request per connection, so a failed probe spends it.
bool Probe(Socket& socket, int32_t timeoutMs) {
    char line[512];
    // Unlike the other requests, this one is HTTP/1.1, and "200 " may appear anywhere in the first
    // line read.
    if (socket.SendText("GET /dumpinfo HTTP/1.1\r\n\r\n", timeoutMs) && socket.ReadLine(line, sizeof line, timeoutMs) &&
        std::strstr(line, "200 "))
        return true;
    socket.Close();
    return false;
}

// Connect and probe both use -1 (no bound). The only way out without a live locator is a PauseMs
// that was cut short, which returns false.
bool WaitForEver(uint32_t address, uint16_t port) {
    for (;;) {
        Socket socket;
        bool alive = socket.Create() && socket.Connect(address, port, -1) && Probe(socket, -1);
        socket.Close();
        if (alive) return true;
        if (!fnd::osdep::PauseMs(kRetryMs)) return false;
    }
}

}  // namespace

uint16_t ServiceLocatorPort() {
    // The variable is read on every call, with no caching.
    const char* text = std::getenv("QELLOCATORPORT");
    if (!text || !*text) return kDefaultPort;
    uint32_t port = 0;
    for (const char* p = text; *p; ++p) {
        // The check follows each digit, so "70000" falls back to the default as soon as it passes
        // 65535. A uint32 cannot wrap here, since at most 655359 is reached before the check. A
        // sign or blank also falls back.
        if (*p < '0' || *p > '9' || (port = port * 10 + static_cast<uint32_t>(*p - '0')) > 65535) return kDefaultPort;
    }
    // "0" or "000" also gives the default port.
    return port == 0 ? kDefaultPort : static_cast<uint16_t>(port);
}

std::string UrlEncodeName(const char* text) {
    if (!text) return {};
    const size_t length = strnlen(text, kMaxEncodedText + 1);
    if (length > kMaxEncodedText) return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    try {
        // Every byte may become three characters. A bad_alloc here or while appending leaves an
        // empty string, which callers treat like null input.
        encoded.reserve(length * 3);
        for (size_t i = 0; i < length; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                encoded += static_cast<char>(c);
            } else {
                // A space becomes "%20": a percent sign, then the high nibble, then the low
                // nibble, in upper-case hex.
                encoded += '%';
                encoded += kHex[c >> 4];
                encoded += kHex[c & 15];
            }
        }
    } catch (const std::bad_alloc&) {
        encoded.clear();
    }
    return encoded;
}

uint16_t GetServicePort(const char* serviceName, int32_t timeoutMs) {
    // This waits on loopback at ServiceLocatorPort(). That wait may use up time of its own, yet
    // the loop below still makes timeoutMs / 1000 attempts. For example, 30000 allows up to 30
    // queries a second apart, and 999 allows none.
    if (!WaitForServiceLocator(nullptr, 0, timeoutMs)) return 0;
    for (int32_t attempt = 0; attempt < timeoutMs / 1000; ++attempt) {
        if (const uint16_t port = GetServiceMapping("localhost", serviceName)) return port;
        if (!fnd::osdep::PauseMs(kRetryMs)) return 0;
    }
    return 0;
}

bool WaitForServiceLocator(const char* host, uint16_t port, int32_t timeoutMs) {
    // The socket layer stays initialised for the whole wait; if it cannot be set up, the answer is
    // false.
    const fnd::osdep::SocketInit layer;
    if (!layer.Ok()) return false;
    const uint32_t address = fnd::osdep::ResolveHost(host);
    if (port == 0) port = ServiceLocatorPort();
    // Any negative time-out waits without bound. A time-out of 0 skips the loop and returns false.
    if (timeoutMs < 0) return WaitForEver(address, port);

    // Monotonic, so that setting the clock neither ends the wait early nor
    // stretches it.
    const auto start = std::chrono::steady_clock::now();
    // The milliseconds left, floored at 0. It never exceeds timeoutMs, so the cast to int32 loses
    // nothing.
    auto left = [&] {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return static_cast<int32_t>(std::max<int64_t>(0, timeoutMs - elapsed));
    };
    bool alive = false;
    while (!alive && left() > 0) {
        Socket socket;
        // A step cut short by a release or a stop fails like any other; the
        // pause after it is cut short too, and that ends the wait.
        if (socket.Create() && socket.Connect(address, port, left())) {
            // When a probe fails, Probe has closed the socket, so this loop pauses once and then
            // ends on IsValid. The outer loop then pauses again before it reconnects.
            while (socket.IsValid() && left() > 0 && !(alive = Probe(socket, left()))) {
                if (!fnd::osdep::PauseMs(std::min(left(), kRetryMs))) return false;
            }
        }
        socket.Close();
        // A failed connect also pauses before the next attempt, provided time is left.
        if (!alive && left() > 0 && !fnd::osdep::PauseMs(std::min(left(), kRetryMs))) return false;
    }
    return alive;
}

uint16_t GetServiceMapping(const char* host, const char* serviceName, bool* completed) {
    bool sent = false;
    uint16_t port = 0;
    try {
        const std::string name = UrlEncodeName(WithoutLeadingSlash(serviceName));
        Socket socket;
        if (!name.empty() && socket.Create() &&
            socket.Connect(fnd::osdep::ResolveHost(host), ServiceLocatorPort(), kStepMs) &&
            socket.SendText(("GET " + name + " HTTP/1.0\r\n\r\n").c_str(), kStepMs)) {
            // `sent` becomes true only once the whole request went out, so `completed` can be true
            // even when no mapping line follows.
            sent = true;
            char line[1024];
            // Each line has its own 5-second bound. The first line starting with "Mapping=" or
            // "Port=" ends the read; for example, "Mapping=8080" gives 8080.
            while (socket.ReadLine(line, sizeof line, kStepMs)) {
                const size_t prefix = std::strncmp(line, "Mapping=", 8) == 0 ? 8
                                      : std::strncmp(line, "Port=", 5) == 0  ? 5
                                                                             : 0;
                if (prefix != 0) {
                    port = PortNumber(line + prefix);
                    break;
                }
            }
            socket.CloseGracefully(kStepMs);
        }
    } catch (const std::bad_alloc&) {
        // A bad_alloc before the send leaves `sent` false, so the caller hears "no locator", not
        // "not published".
        port = 0;
    }
    if (completed) *completed = sent;
    return port;
}

bool PublishServiceMapping(const char* host, const char* serviceName, uint16_t port) {
    try {
        // For port 80 the body is "Mapping=80\r\n", 12 bytes, so Content-Length is 12.
        // GetServiceMapping later finds that line in the stored reply.
        const std::string body = "Mapping=" + std::to_string(port) + "\r\n";
        return Succeeded(Publish(host, serviceName,
                                 "HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\n"
                                 "Connection: Close\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool PublishServiceRedirect(const char* host, const char* serviceName, const char* location) {
    // A null location fails before any connection is made. Success here means only that the
    // request was sent whole; the locator's status is not checked.
    if (!location) return false;
    try {
        return Publish(host, serviceName,
                       std::string("HTTP/1.0 302 Moved Temporarily\r\nServer: Service Locator\r\n"
                                   "Connection: Close\r\nLocation: ") +
                           location + "\r\n\r\n")
            .sent;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DeleteServiceMapping(const char* host, const char* serviceName) {
    try {
        return Succeeded(Delete(host, serviceName, "delete"));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DeleteServiceTree(const char* host, const char* serviceName) {
    try {
        // Only the sending is checked here, unlike DeleteServiceMapping, which needs a 200.
        return Delete(host, serviceName, "deletetree").sent;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool PublishTargetServicePort(const char* host, const char* targetName, int32_t serviceNumber, uint16_t port) {
    try {
        // The try catches a bad_alloc from building the target path itself, before the call it
        // wraps.
        return PublishServiceMapping(host, TargetService(targetName, serviceNumber).c_str(), port);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool DeleteTargetService(const char* host, const char* targetName, int32_t serviceNumber) {
    try {
        return DeleteServiceMapping(host, TargetService(targetName, serviceNumber).c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

uint16_t GetTargetServicePort(const char* host, const char* targetName, int32_t serviceNumber) {
    try {
        return GetServiceMapping(host, TargetService(targetName, serviceNumber).c_str());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

bool DeleteTargetServices(const char* host, const char* targetName) {
    try {
        return DeleteServiceTree(host, TargetServices(targetName).c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace qel::net
