// A small IPv4 TCP layer: a socket with non-blocking connect and a time-out on
// every step, readiness waits that a process-wide wake-up can cut short, host
// resolution and a millisecond clock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace qel::fnd::osdep {

/// Makes the wake-up pipe when there is none. False when it cannot be made.
bool AcquireSocketLayer();
/// Makes every wait in progress return as interrupted, and every wait begun
/// later too until the layer is acquired again, so that a thread stopped in
/// the gap between two waits does not start a long one. False when the layer
/// was not acquired.
bool ReleaseSocketLayer();

/// Holds the socket layer acquired. Going away does not release it: a
/// release interrupts every thread's waits, which is an act of its own.
class SocketInit {
public:
    SocketInit() : ok_(AcquireSocketLayer()) {}
    SocketInit(const SocketInit&) = delete;
    SocketInit& operator=(const SocketInit&) = delete;
    bool Ok() const { return ok_; }

private:
    bool ok_;
};

/// A stop one thread gives another: every wait of a thread that watches it
/// (socket waits, `WaitDescriptor`, `PauseMs`) returns as interrupted from
/// the moment it is given, for ever. Unlike a release of the layer it touches
/// no other thread, and it cannot be undone by a later acquire, so a thread
/// told to stop before it reaches its first wait still stops there.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void Give();
    bool Given() const;

private:
    friend class WatchStop;
    int readFd_ = -1;
    int writeFd_ = -1;
    bool given_ = false;
    mutable std::mutex lock_;
};

/// Makes the calling thread's waits watch `signal` while it lives.
class WatchStop {
public:
    explicit WatchStop(const StopSignal& signal);
    ~WatchStop();
    WatchStop(const WatchStop&) = delete;
    WatchStop& operator=(const WatchStop&) = delete;

private:
    int previous_;
};

/// How a readiness wait ended.
struct WaitResult {
    bool readable = false;
    bool writable = false;
    bool error = false;
    bool timedOut = false;
    bool interrupted = false;
};

/// An IPv4 TCP socket, always non-blocking. Addresses and ports are in host
/// byte order. Time-outs are in milliseconds; a negative one has no limit
/// (a release of the layer still ends it). Nothing here throws; failures are
/// results and errno is not kept.
class Socket {
public:
    Socket() = default;
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool IsValid() const { return fd != -1; }

    /// A new non-blocking descriptor, replacing (closing) any earlier one.
    bool Create();
    /// Any failure closes the socket: its state after a failed connect is
    /// not one to build on.
    bool Connect(uint32_t address, uint16_t port, int32_t timeoutMs);
    /// Binds to every address and listens; port 0 lets the system choose,
    /// and `localPort` tells which.
    bool Bind(uint16_t port);
    /// Null when nobody connected within the time-out.
    std::unique_ptr<Socket> Accept(int32_t timeoutMs);

    /// The count of bytes sent before the deadline, the peer's end of the
    /// stream or a release; a closed peer never raises SIGPIPE.
    uint32_t SendAll(const void* data, uint32_t length, int32_t timeoutMs);
    bool SendText(const char* text, int32_t timeoutMs);
    /// The count received before the deadline, the end of the stream or a
    /// release.
    uint32_t ReceiveUpTo(void* buffer, uint32_t size, int32_t timeoutMs);
    /// One line, carriage returns dropped, stored NUL-terminated without its
    /// line feed. The time-out covers the whole line, so a peer dribbling one
    /// byte at a time cannot hold the caller longer. False (with what was read
    /// so far stored) when the line does not end in time, the stream ends
    /// first, the line does not fit in `size` - 1 characters, or it holds a
    /// NUL byte, which would silently cut it.
    bool ReadLine(char* buffer, uint32_t size, int32_t timeoutMs);

    void ShutdownSend();
    void ShutdownReceive();
    /// Ends the sending side, then waits for the peer to end the stream
    /// (up to `timeoutMs` in all, discarding what it sends) before closing.
    void CloseGracefully(int32_t timeoutMs = 60000);
    void Close();

    WaitResult WaitReady(int32_t timeoutMs, bool read, bool write) const;
    bool WaitReadable(int32_t timeoutMs) const { return WaitReady(timeoutMs, true, false).readable; }
    bool WaitWritable(int32_t timeoutMs) const { return WaitReady(timeoutMs, false, true).writable; }

    int32_t fd = -1;
    uint32_t localPort = 0;
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    bool canSend = false;
    bool canReceive = false;
};

/// The readiness wait of the sockets for a descriptor they do not own (the
/// DNS-SD library's, for one), cut short the same way.
WaitResult WaitDescriptor(int32_t fd, int32_t timeoutMs, bool read, bool write);
/// Sleeps `ms`; false when a release of the layer or the thread's stop
/// signal cut it short.
bool PauseMs(int32_t ms);

/// 127.0.0.1 for a null or empty name; a dotted quad of four decimal numbers
/// 0 to 255 as written; anything else through the resolver (which may take
/// the resolver's own time-outs), its first IPv4 address, 0xFFFFFFFF when it
/// has none.
uint32_t ResolveHost(const char* name);
constexpr uint32_t LoopbackAddress() { return 0x7F000001u; }

}  // namespace qel::fnd::osdep
