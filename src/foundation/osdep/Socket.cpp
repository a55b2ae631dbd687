// The IPv4 TCP layer on poll, with a self-pipe whose closed write end wakes
// every wait.
#include "foundation/osdep/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace qel::fnd::osdep {

namespace {

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// A wait keeps its own reference, so the read end stays open (and its number
// is not reused for another file) until the last wait that watches it ends.
struct WakePipe {
    int readFd = -1;
    int writeFd = -1;  // only touched under the layer's lock
    ~WakePipe() {
        if (readFd != -1) ::close(readFd);
        if (writeFd != -1) ::close(writeFd);
    }
};

struct Layer {
    std::mutex lock;
    std::shared_ptr<WakePipe> pipe;  // kept after a release: it reads as closed
};

// An object, not a leaked pointer: the plug-in that holds this layer can be
// unloaded, and its pipe must then be closed. Whoever waits on it is joined
// before that.
Layer& TheLayer() {
    static Layer layer;
    return layer;
}

std::shared_ptr<WakePipe> CurrentPipe() {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> hold(layer.lock);
    return layer.pipe;
}

int64_t MonotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A deadline on the monotonic clock; a negative time-out has none.
class Deadline {
public:
    explicit Deadline(int32_t timeoutMs) : unlimited_(timeoutMs < 0), end_(MonotonicMs() + timeoutMs) {}
    // What is left for the next wait: -1 without a limit, 0 once passed.
    int32_t Left() const {
        if (unlimited_) return -1;
        return static_cast<int32_t>(std::max<int64_t>(0, end_ - MonotonicMs()));
    }

private:
    bool unlimited_;
    int64_t end_;
};

// The stop signal the calling thread's waits watch, -1 for none.
thread_local int threadStopFd = -1;

// The resolver's first IPv4 address of `name`, kNoAddress when it knows none.
uint32_t FirstAddress(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return kNoAddress;
    uint32_t first = kNoAddress;
    for (const addrinfo* a = found; a && first == kNoAddress; a = a->ai_next) {
        if (a->ai_addr) first = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
    ::freeaddrinfo(found);
    return first;
}

bool Retry(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bool AcquireSocketLayer() {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> hold(layer.lock);
    if (layer.pipe && layer.pipe->writeFd != -1) return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    auto fresh = std::make_shared<WakePipe>();
    fresh->readFd = ends[0];
    fresh->writeFd = ends[1];
    layer.pipe = std::move(fresh);
    return true;
}

bool ReleaseSocketLayer() {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> hold(layer.lock);
    if (!layer.pipe || layer.pipe->writeFd == -1) return false;
    // The read end now reports the end of the stream to every poll, present
    // and future, until a new pipe replaces this one.
    ::close(layer.pipe->writeFd);
    layer.pipe->writeFd = -1;
    return true;
}

Socket::Socket(Socket&& other) noexcept { *this = std::move(other); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
        localPort = other.localPort;
        peerAddress = other.peerAddress;
        peerPort = other.peerPort;
        canSend = std::exchange(other.canSend, false);
        canReceive = std::exchange(other.canReceive, false);
    }
    return *this;
}

bool Socket::Create() {
    Close();
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) != 0) {
        Close();
        return false;
    }
    return true;
}

WaitResult Socket::WaitReady(int32_t timeoutMs, bool read, bool write) const {
    return WaitDescriptor(fd, timeoutMs, read, write);
}

WaitResult WaitDescriptor(int32_t fd, int32_t timeoutMs, bool read, bool write) {
    WaitResult result;
    if (fd == -1 && (read || write)) {
        result.error = true;
        return result;
    }
    const std::shared_ptr<WakePipe> wake = CurrentPipe();
    pollfd watched[3] = {};
    watched[0].fd = fd;  // poll skips a negative descriptor
    watched[0].events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    watched[1].fd = wake ? wake->readFd : -1;
    watched[1].events = POLLIN;
    watched[2].fd = threadStopFd;
    watched[2].events = POLLIN;
    const Deadline deadline(timeoutMs);
    int ready;
    do {
        ready = ::poll(watched, 3, deadline.Left());
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        result.error = true;
    } else if (watched[1].revents != 0 || watched[2].revents != 0) {
        result.interrupted = true;
    } else if (ready == 0) {
        result.timedOut = true;
    } else {
        const short got = watched[0].revents;
        result.error = (got & (POLLERR | POLLNVAL)) != 0;
        // A hang-up still lets a reader see the end of the stream.
        result.readable = read && (got & (POLLIN | POLLHUP)) != 0;
        result.writable = write && (got & POLLOUT) != 0;
    }
    return result;
}

bool PauseMs(int32_t ms) { return WaitDescriptor(-1, ms, false, false).timedOut; }

StopSignal::StopSignal() {
    int ends[2];
    // Without a pipe the stop cannot be watched; Given() still tells.
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        readFd_ = ends[0];
        writeFd_ = ends[1];
    }
}

StopSignal::~StopSignal() {
    if (readFd_ != -1) ::close(readFd_);
    if (writeFd_ != -1) ::close(writeFd_);
}

void StopSignal::Give() {
    std::lock_guard<std::mutex> hold(lock_);
    given_ = true;
    // The read end now polls as ended for every watcher, present and future.
    if (writeFd_ != -1) ::close(writeFd_);
    writeFd_ = -1;
}

bool StopSignal::Given() const {
    std::lock_guard<std::mutex> hold(lock_);
    return given_;
}

WatchStop::WatchStop(const StopSignal& signal) : previous_(std::exchange(threadStopFd, signal.readFd_)) {}

WatchStop::~WatchStop() { threadStopFd = previous_; }

bool Socket::Connect(uint32_t address, uint16_t port, int32_t timeoutMs) {
    if (fd == -1 || address == 0 || address == kNoAddress) return false;
    peerAddress = address;
    peerPort = port;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // An interrupted connect goes on in the background, like one in progress.
        if (errno != EINPROGRESS && errno != EINTR) {
            Close();
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (!WaitWritable(timeoutMs) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0) {
            Close();
            return false;
        }
    }
    canSend = canReceive = true;
    return true;
}

bool Socket::Bind(uint16_t port) {
    if (fd == -1) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(port);
    socklen_t length = sizeof at;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return false;
    localPort = ntohs(at.sin_port);
    return true;
}

std::unique_ptr<Socket> Socket::Accept(int32_t timeoutMs) {
    if (!WaitReadable(timeoutMs)) return nullptr;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Non-blocking like every socket here, so that no later step can outlast
    // its time-out.
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted == -1) return nullptr;
    auto socket = std::make_unique<Socket>();
    socket->fd = accepted;
    socket->localPort = localPort;
    socket->peerAddress = ntohl(from.sin_addr.s_addr);
    socket->peerPort = ntohs(from.sin_port);
    socket->canSend = socket->canReceive = true;
    return socket;
}

uint32_t Socket::SendAll(const void* data, uint32_t length, int32_t timeoutMs) {
    const auto* bytes = static_cast<const char*>(data);
    const Deadline deadline(timeoutMs);
    uint32_t sent = 0;
    while (sent < length) {
        if (!WaitWritable(deadline.Left())) break;
        const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        if (n < 1) {
            if (n < 0 && Retry(errno)) continue;
            break;
        }
        sent += static_cast<uint32_t>(n);
    }
    return sent;
}

bool Socket::SendText(const char* text, int32_t timeoutMs) {
    if (!text) return false;
    const size_t length = std::strlen(text);
    if (length > UINT32_MAX) return false;
    return SendAll(text, static_cast<uint32_t>(length), timeoutMs) == length;
}

uint32_t Socket::ReceiveUpTo(void* buffer, uint32_t size, int32_t timeoutMs) {
    auto* bytes = static_cast<char*>(buffer);
    const Deadline deadline(timeoutMs);
    uint32_t received = 0;
    while (received < size) {
        if (!WaitReadable(deadline.Left())) break;
        const ssize_t n = ::recv(fd, bytes + received, size - received, 0);
        if (n < 1) {
            if (n < 0 && Retry(errno)) continue;
            break;
        }
        received += static_cast<uint32_t>(n);
    }
    return received;
}

bool Socket::ReadLine(char* buffer, uint32_t size, int32_t timeoutMs) {
    if (!buffer || size == 0) return false;
    const Deadline deadline(timeoutMs);
    uint32_t length = 0;
    bool ended = false;
    // One byte at a time: what follows the line stays in the stream for the
    // next reader.
    for (;;) {
        char c;
        if (ReceiveUpTo(&c, 1, deadline.Left()) != 1) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c == '\r') continue;
        if (c == '\0' || length + 1 >= size) break;
        buffer[length++] = c;
    }
    buffer[length] = '\0';
    return ended;
}

void Socket::ShutdownSend() {
    if (canSend && fd != -1) ::shutdown(fd, SHUT_WR);
    canSend = false;
}

void Socket::ShutdownReceive() {
    if (canReceive && fd != -1) ::shutdown(fd, SHUT_RD);
    canReceive = false;
}

void Socket::CloseGracefully(int32_t timeoutMs) {
    ShutdownSend();
    const Deadline deadline(timeoutMs);
    char discard[256];
    while (fd != -1 && ReceiveUpTo(discard, sizeof discard, deadline.Left()) == sizeof discard) {
    }
    Close();
}

void Socket::Close() {
    if (fd != -1) ::close(fd);
    fd = -1;
    canSend = canReceive = false;
}

uint32_t ResolveHost(const char* name) {
    if (!name || !*name) return LoopbackAddress();
    // Four decimal numbers 0 to 255 and nothing else; the resolver would also
    // take octal, hexadecimal and short forms, which nobody writes meaning them.
    uint32_t address = 0;
    int parts = 0;
    const char* p = name;
    for (; parts < 4; ++parts) {
        uint32_t part = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) part = part * 10 + static_cast<uint32_t>(*p - '0');
        if (digits == 0 || digits > 3 || part > 255) break;
        address = address << 8 | part;
        if (parts < 3 && *p++ != '.') break;
    }
    if (parts == 4 && *p == '\0') return address;
    return FirstAddress(name);
}

}  // namespace qel::fnd::osdep
