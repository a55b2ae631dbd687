// The dev host's account of its client connections: limits per address and
// in total, deadlines for receiving a request, the pace of wrong passwords.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

struct sockaddr;

namespace qel::webhost {

struct ConnectionLimits {
    uint32_t total = 1000;
    uint32_t perAddress = 64;
    /// From the connection's start, or the end of its previous request, to
    /// the end of the next request's header.
    std::chrono::milliseconds header{15000};
    /// From the end of the header to the end of the body.
    std::chrono::milliseconds body{120000};
};

/// libmicrohttpd's thread-per-connection mode knows only an idle time-out,
/// which a client sending a byte now and then never reaches, and counts a
/// connection until its thread has been joined. So the host keeps its own
/// account: a record per connection, counts per address, and a watchdog
/// thread that shuts down the socket of a connection past its deadline, upon
/// which the library closes the connection.
class Connections {
public:
    using Clock = std::chrono::steady_clock;

    /// One connection, from its acceptance to the close of its socket.
    struct Link {
        int fd = -1;
        std::string address;  // the address's raw bytes
        /// Over a limit: to be answered 503 and closed.
        bool refused = false;
        /// Holds its place in the counts (guarded by the mutex).
        bool counted = false;
        /// In Clock ticks; kNoDeadline while the request is being answered.
        std::atomic<Clock::rep> deadline{0};
    };

    explicit Connections(const ConnectionLimits& limits);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    /// False for an address already holding twice its share of connections,
    /// counting those being refused: it gets no thread, not even for a 503.
    bool Acceptable(const sockaddr* address);
    /// Records a connection accepted on `fd`, refused when over a limit. Its
    /// header deadline starts.
    Link* Open(int fd, const sockaddr* address);
    /// Before the socket is closed; deletes the link.
    void Close(Link* link) noexcept;
    /// The connection takes no further request: it stops counting before the
    /// client can see its last answer and reconnect.
    void Release(Link& link) noexcept;

    void AwaitHeader(Link& link) noexcept { Arm(link, limits_.header); }
    void AwaitBody(Link& link) noexcept { Arm(link, limits_.body); }
    /// No deadline while the request is answered (the plug-in may wait for
    /// long) or the answer is sent (the library's idle time-out applies).
    void Answering(Link& link) noexcept { link.deadline = kNoDeadline; }

    /// How long to hold the answer to credentials from the link's address:
    /// nothing for the first few wrong ones, then doubling up to 2 s.
    Clock::duration GuessDelay(const Link& link);
    void RecordGuess(const Link& link, bool right);

private:
    static constexpr Clock::rep kNoDeadline = Clock::duration::max().count();
    struct Address {
        uint32_t counted = 0;
        uint32_t refused = 0;
    };
    struct Guesses {
        uint32_t wrong = 0;
        Clock::time_point last;
    };

    static void Arm(Link& link, Clock::duration within) noexcept {
        link.deadline = (Clock::now() + within).time_since_epoch().count();
    }
    // Under the mutex.
    void Uncount(Link& link);
    void ForgetClosed();
    void Watch();

    const ConnectionLimits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    uint32_t counted_ = 0;
    std::unordered_set<Link*> links_;
    std::map<std::string, Address> addresses_;
    std::map<std::string, Guesses> guesses_;
    // What the log has not been told yet; it hears at most once a second.
    uint32_t refusedUntold_ = 0;
    uint32_t cutUntold_ = 0;
    Clock::time_point lastTold_;
    std::thread watchdog_;
};

}  // namespace qel::webhost
