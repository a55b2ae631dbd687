// qelservicelocator's server: the controller's directory of service names
// and their stored HTTP replies, over plain TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qel::locator {

/// Every bound that keeps a careless or hostile client from holding the
/// locator's memory or its single thread.
struct Limits {
    size_t maxRequestBytes = 8192;    // the request line and headers together
    size_t maxConnections = 64;       // served at once; more are refused with 503
    int requestTimeoutMs = 5000;      // from accepting to the last byte answered
    size_t maxEntries = 1024;         // stored names
    size_t maxStoredBytes = 1 << 20;  // names and replies together
};

/// The stored names and replies, and the answer to one complete request
/// head. Pure: no sockets, so every byte a client could send can be fed to it.
class LocatorStore {
public:
    explicit LocatorStore(const Limits& limits) : limits_(limits) {}

    /// The whole answer to `head` (request line and headers, up to and
    /// including the empty line): a stored reply as published, or a short
    /// answer of the locator's own.
    std::string Answer(std::string_view head);

private:
    std::string Publish(std::string_view argument);
    std::string Delete(std::string_view argument);
    std::string DeleteTree(std::string_view argument);
    std::string DumpInfo() const;

    Limits limits_;
    std::map<std::string, std::string, std::less<>> entries_;
    size_t storedBytes_ = 0;
};

/// The locator's own short answer with `status` and its reason phrase.
std::string StatusAnswer(int status, std::string_view body = {});

/// A listening locator. Serves on the thread that calls Run until Stop.
class LocatorServer {
public:
    /// Binds and listens on `address` (IPv4 dotted quad) and `port` (0: a free
    /// port, see Port). Throws std::system_error when that fails.
    LocatorServer(const std::string& address, uint16_t port, const Limits& limits);
    ~LocatorServer();
    LocatorServer(const LocatorServer&) = delete;
    LocatorServer& operator=(const LocatorServer&) = delete;

    uint16_t Port() const { return port_; }

    /// Serves connections until Stop is called; throws std::system_error only
    /// when poll itself fails.
    void Run();

    /// Makes Run return soon. Safe from any thread and from a signal handler.
    void Stop() noexcept;

private:
    void CloseAll() noexcept;

    Limits limits_;
    LocatorStore store_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
};

}  // namespace qel::locator
