// A scripted peer on loopback for the socket layer's and the locator client's
// tests: plain system calls on a thread of its own, so that a release of the
// socket layer or a stop signal under test never reaches it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class ScriptedPeer {
public:
    /// One connection per reply, in order. A reply is sent once the request's
    /// empty line is in (at once with `answerAtOnce`), then the sending side is
    /// ended; nullopt stays silent. Either way what the client sends is kept
    /// until it closes.
    explicit ScriptedPeer(std::vector<std::optional<std::string>> replies, bool answerAtOnce = false) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
        if (::pipe(quit_) != 0) quit_[0] = quit_[1] = -1;
        thread_ = std::thread([this, replies = std::move(replies), answerAtOnce] {
            for (const auto& reply : replies)
                if (!Serve(reply, answerAtOnce)) break;
        });
    }
    ~ScriptedPeer() {
        ::close(quit_[1]);
        thread_.join();
        for (int fd : {listener_, quit_[0]}) ::close(fd);
    }

    /// What each connection brought, once `count` of them are over (or 20 s
    /// have passed).
    std::vector<std::string> Requests(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        ended_.wait_for(hold, std::chrono::seconds(20), [&] { return done_ >= count; });
        return requests_;
    }
    /// Waits until `count` requests have their empty line (or 20 s passed).
    void AwaitRequests(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        ended_.wait_for(hold, std::chrono::seconds(20), [&] { return heads_ >= count; });
    }

    uint16_t port = 0;

private:
    // Waits for `fd` within 20 s; false when told to quit or out of time.
    bool Ready(int fd) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        return ::poll(watched, 2, 20000) > 0 && watched[1].revents == 0;
    }
    bool Serve(const std::optional<std::string>& reply, bool answerAtOnce) {
        if (!Ready(listener_)) return false;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::unique_lock<std::mutex> hold(lock_);
        std::string& got = requests_.emplace_back();
        hold.unlock();
        bool answered = !reply;
        char buffer[4096];
        for (ssize_t n = 1; n > 0;) {
            if (!answered && (answerAtOnce || got.find("\r\n\r\n") != std::string::npos)) {
                ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                answered = true;
            }
            if (!Ready(fd) || (n = ::recv(fd, buffer, sizeof buffer, 0)) <= 0) break;
            hold.lock();
            const bool head = got.find("\r\n\r\n") == std::string::npos;
            got.append(buffer, static_cast<size_t>(n));
            heads_ += head && got.find("\r\n\r\n") != std::string::npos;
            hold.unlock();
            ended_.notify_all();
        }
        ::close(fd);
        hold.lock();
        ++done_;
        ended_.notify_all();
        return true;
    }

    int listener_ = -1;
    int quit_[2] = {-1, -1};
    std::mutex lock_;
    std::condition_variable ended_;
    std::vector<std::string> requests_;
    size_t done_ = 0;
    size_t heads_ = 0;
    std::thread thread_;
};

}  // namespace qel::test
