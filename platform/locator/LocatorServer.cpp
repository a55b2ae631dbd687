// qelservicelocator's store, request parsing and single-threaded poll loop.
#include "LocatorServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qel::locator {

namespace {

// Reason phrases for the statuses this file answers with; any other status gets "Error".
std::string_view Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Error";
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Clients escape every byte but letters and digits; anything else they send
// raw is taken as itself, so that a name typed by hand still works.
bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" needs two more characters: for "a%4", i = 1 and the size is 3, so 3 >= 3 fails the
        // decode.
        if (i + 2 >= text.size()) return false;
        int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // "%2F" gives 2 * 16 + 15 = 47, a "/". Decoded bytes may be anything, including NUL or a
        // line break.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// A service name is a path; a leading "/" is not part of it.
bool DecodeName(std::string_view text, std::string& name) {
    if (!PercentDecode(text, name)) return false;
    // Only one slash is dropped ("//a" becomes "/a"), and an empty result, such as from "/", is
    // refused.
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return !name.empty();
}

}  // namespace

std::string StatusAnswer(int status, std::string_view body) {
    std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + std::string(Reason(status)) +
                         "\r\nServer: Service Locator\r\nConnection: Close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n\r\n";
    answer += body;
    return answer;
}

std::string LocatorStore::Answer(std::string_view head) {
    size_t lineEnd = head.find('\n');
    if (lineEnd == std::string_view::npos) return StatusAnswer(400);
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "METHOD TARGET VERSION", single spaces, nothing else.
    size_t first = line.find(' ');
    // Example: "GET /x HTTP/1.0" gives first = 3 and second = 6. A third space, or doubled spaces
    // that leave the target empty, make it a 400.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return StatusAnswer(400);
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (target.empty() || (version != "HTTP/1.0" && version != "HTTP/1.1")) return StatusAnswer(400);
    // Any control byte, tab included, is refused; the trailing CR is already gone.
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return StatusAnswer(400);
    // Checked after the syntax, so a malformed line is a 400 even with another method.
    if (method != "GET") return StatusAnswer(405);

    if (target.front() == '/') target.remove_prefix(1);
    if (target == "dumpinfo") return DumpInfo();
    for (auto [prefix, handler] : {std::pair{std::string_view("publish?"), &LocatorStore::Publish},
                                   std::pair{std::string_view("delete?"), &LocatorStore::Delete},
                                   std::pair{std::string_view("deletetree?"), &LocatorStore::DeleteTree}}) {
        // The rest of the target after the "?" is the handler's argument, still escaped.
        if (target.starts_with(prefix)) return (this->*handler)(target.substr(prefix.size()));
    }
    // Anything else is a lookup: the decoded name's stored reply is returned, byte for byte, as
    // the whole answer.
    std::string name;
    if (!DecodeName(target, name)) return StatusAnswer(400);
    auto found = entries_.find(name);
    return found == entries_.end() ? StatusAnswer(404) : found->second;
}

std::string LocatorStore::Publish(std::string_view argument) {
    // Both halves are escaped, so the first "=" is the separator.
    size_t equals = argument.find('=');
    std::string name, reply;
    if (equals == std::string_view::npos || !DecodeName(argument.substr(0, equals), name) ||
        !PercentDecode(argument.substr(equals + 1), reply) || reply.empty())
        return StatusAnswer(400);
    auto found = entries_.find(name);
    // `freed` is the size of the entry being replaced. Since storedBytes_ is always the sum of
    // every stored name and reply, subtracting it cannot wrap.
    size_t freed = found == entries_.end() ? 0 : found->first.size() + found->second.size();
    bool isNew = found == entries_.end();
    // The entry count limits only new names. Example with the default 1048576 bytes: at 1048570
    // stored, replacing a 1-byte name's 5-byte reply with 10 bytes gives 1048570 - 6 + 11 =
    // 1048575, which fits.
    if ((isNew && entries_.size() >= limits_.maxEntries) ||
        storedBytes_ - freed + name.size() + reply.size() > limits_.maxStoredBytes)
        return StatusAnswer(507);
    // Nothing changes until both checks pass, so a 507 leaves the store as it was.
    storedBytes_ = storedBytes_ - freed + name.size() + reply.size();
    if (isNew)
        entries_.emplace(std::move(name), std::move(reply));
    else
        found->second = std::move(reply);
    return StatusAnswer(200);
}

std::string LocatorStore::Delete(std::string_view argument) {
    std::string name;
    if (!DecodeName(argument, name)) return StatusAnswer(400);
    auto found = entries_.find(name);
    if (found == entries_.end()) return StatusAnswer(404);
    storedBytes_ -= found->first.size() + found->second.size();
    entries_.erase(found);
    return StatusAnswer(200);
}

std::string LocatorStore::DeleteTree(std::string_view argument) {
    std::string name;
    if (!DecodeName(argument, name)) return StatusAnswer(400);
    // The name itself and everything below it, but not a sibling that merely
    // shares its first letters ("A/B" takes "A/B/C", not "A/BC").
    for (auto it = entries_.lower_bound(name); it != entries_.end() && it->first.starts_with(name);) {
        // Names starting with `name` sort together from lower_bound on. One that only shares a
        // prefix, such as "A/B!" between "A/B" and "A/B/C", is stepped over rather than ending the
        // loop.
        if (it->first.size() == name.size() || it->first[name.size()] == '/') {
            storedBytes_ -= it->first.size() + it->second.size();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return StatusAnswer(200);
}

std::string LocatorStore::DumpInfo() const {
    // Names as stored, one per line; a name holding a line break would
    // otherwise forge lines, so such bytes are escaped.
    std::string body;
    for (const auto& [name, reply] : entries_) {
        for (unsigned char c : name) {
            // "%" is escaped too, so in the listing a "%" always starts an escape; a line feed,
            // 0x0A, comes out as "%0A".
            if (c < 0x20 || c == 0x7F || c == '%') {
                static const char digits[] = "0123456789ABCDEF";
                body += '%';
                body += digits[c >> 4];
                body += digits[c & 15];
            } else {
                body += static_cast<char>(c);
            }
        }
        body += "\r\n";
    }
    return StatusAnswer(200, body);
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so nothing may run between the failing call and this one.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// One client's state: `in` gathers the request, `out` holds the answer with `sent` bytes written,
// and a deadline of time_point::min() marks it for closing in Run's sweep.
struct Connection {
    int fd;
    Clock::time_point deadline;
    std::string in;
    std::string out;
    size_t sent = 0;
    enum class State { Reading, Writing, Draining } state = State::Reading;
};

// Offset just past the first blank line, whether it ends in CRLF CRLF or LF LF. Example:
// "a\n\nb\r\n\r\n" has lf = 1 and crlf = 4, and 8 <= 3 fails, so 3 is returned.
size_t HeadEnd(const std::string& in) {
    size_t crlf = in.find("\r\n\r\n");
    size_t lf = in.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf + 4 <= lf + 2)) return crlf + 4;
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

}  // namespace

LocatorServer::LocatorServer(const std::string& address, uint16_t port, const Limits& limits)
    : limits_(limits), store_(limits) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    // inet_pton returns 1 only for a valid dotted quad. Nothing is open yet, so nothing needs
    // closing.
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + address);
    int pipeFds[2];
    // Non-blocking so Stop's write can never block, even from a signal handler.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) ThrowErrno("pipe2");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    socklen_t length = sizeof where;
    // Stops at the first failure. errno is saved before CloseAll, whose close calls may change it.
    // A throwing constructor gets no destructor, so CloseAll runs here.
    if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        int error = errno;
        CloseAll();
        throw std::system_error(error, std::generic_category(), "listen on " + address + ":" + std::to_string(port));
    }
    // getsockname gave the port the kernel chose when `port` was 0.
    port_ = ntohs(where.sin_port);
}

LocatorServer::~LocatorServer() { CloseAll(); }

void LocatorServer::CloseAll() noexcept {
    for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void LocatorServer::Stop() noexcept {
    // The byte is never read back, so once Stop has run, every later Run returns at its first
    // poll.
    char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] ssize_t ignored = write(wakeWrite_, &byte, 1);
}

void LocatorServer::Run() {
    // A list, so the pointers kept in `polled` stay valid while new connections are appended and
    // others erased.
    std::list<Connection> connections;
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    auto finish = [&](std::list<Connection>::iterator it) {
        close(it->fd);
        return connections.erase(it);
    };
    for (;;) {
        fds.clear();
        polled.clear();
        // Fixed slots: 0 is the wake pipe, 1 the listening socket, and i + 2 the connection at
        // polled[i].
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        auto now = Clock::now();
        auto nearest = now + std::chrono::hours(1);
        for (Connection& c : connections) {
            fds.push_back({c.fd, static_cast<short>(c.state == Connection::State::Writing ? POLLOUT : POLLIN), 0});
            polled.push_back(&c);
            nearest = std::min(nearest, c.deadline);
        }
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count();
        // duration_cast truncates, so 1 ms is added to keep poll from waking just before a
        // deadline and spinning: 2.7 ms left gives 2 + 1 = 3. Past deadlines clamp to 0.
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(waitMs + 1, 0, 3600000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("poll");
        }
        // Stop closes every connection at once; answers not yet sent are dropped.
        if (fds[0].revents) {
            while (!connections.empty()) finish(connections.begin());
            return;
        }

        for (size_t i = 0; i < polled.size(); ++i) {
            Connection& c = *polled[i];
            // Errors and hang-ups also set revents and are found by the recv or send below.
            short events = fds[i + 2].revents;
            if (!events) continue;
            if (c.state == Connection::State::Reading) {
                // Never read past the bound: one byte more than allowed is
                // enough to know the request is too large.
                char buffer[4096];
                // While reading, in.size() stays at most maxRequestBytes, so room is at least 1.
                // With 8192, at most 8193 bytes are ever buffered.
                size_t room = limits_.maxRequestBytes + 1 - c.in.size();
                ssize_t n = recv(c.fd, buffer, std::min(room, sizeof buffer), 0);
                if (n <= 0) {
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    // Closed by the sweep below; no answer is sent.
                    c.deadline = Clock::time_point::min();  // closed before a whole request
                    continue;
                }
                c.in.append(buffer, static_cast<size_t>(n));
                size_t end = HeadEnd(c.in);
                // Bytes after the head are ignored, and the connection serves only this one
                // request.
                if (end != std::string::npos && end <= limits_.maxRequestBytes) {
                    c.out = store_.Answer(std::string_view(c.in).substr(0, end));
                } else if (c.in.size() > limits_.maxRequestBytes) {
                    c.out = StatusAnswer(431);
                } else {
                    continue;
                }
                c.in.clear();
                c.in.shrink_to_fit();
                c.state = Connection::State::Writing;
            } else if (c.state == Connection::State::Writing) {
                // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
                ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno != EAGAIN && errno != EINTR) c.deadline = Clock::time_point::min();
                    continue;
                }
                c.sent += static_cast<size_t>(n);
                if (c.sent == c.out.size()) {
                    // Closing with unread bytes would reset the connection and
                    // could discard the answer before the client reads it, so
                    // the rest is read and dropped until the client closes.
                    shutdown(c.fd, SHUT_WR);
                    c.state = Connection::State::Draining;
                }
            } else {
                char buffer[4096];
                ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
                // Draining ends at the client's close, an error, or the deadline set at accept,
                // whichever comes first.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.deadline = Clock::time_point::min();
            }
        }

        // Every deadline counts from accept and covers reading, writing and draining alike. Marked
        // connections have min(), which is always due.
        now = Clock::now();
        for (auto it = connections.begin(); it != connections.end();)
            it = it->deadline <= now ? finish(it) : std::next(it);

        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                // Over the cap, a 503 is tried once on the new non-blocking socket, which is then
                // closed. The sweep above has already freed the slots of finished connections.
                if (connections.size() >= limits_.maxConnections) {
                    std::string busy = StatusAnswer(503);
                    [[maybe_unused]] ssize_t ignored = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
                    close(fd);
                    continue;
                }
                connections.push_back(
                    {fd, Clock::now() + std::chrono::milliseconds(limits_.requestTimeoutMs), {}, {}, 0});
            }
        }
    }
}

}  // namespace qel::locator
