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
    /// empty line is in, then the sending side is ended; nullopt stays silent.
    /// Either way what the client sends is kept until it closes.
    explicit ScriptedPeer(std::vector<std::optional<std::string>> replies) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
        socklen_t length = sizeof at;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
        if (::pipe(quit_) != 0) quit_[0] = quit_[1] = -1;
        thread_ = std::thread([this, replies = std::move(replies)] {
            for (size_t i = 0; i < replies.size() && Ready(listener_); ++i) Serve(replies[i]);
        });
    }
    ~ScriptedPeer() {
        ::close(quit_[1]);
        thread_.join();
        for (int fd : {listener_, quit_[0]}) ::close(fd);
    }

    /// What each connection brought, once `count` requests have their empty
    /// line (or 20 s have passed).
    std::vector<std::string> Requests(size_t count) {
        std::unique_lock<std::mutex> hold(lock_);
        arrived_.wait_for(hold, std::chrono::seconds(20), [&] { return heads_ >= count; });
        return requests_;
    }

    uint16_t port = 0;

private:
    // Waits for `fd` within 20 s; false when told to quit or out of time.
    bool Ready(int fd) {
        pollfd watched[2] = {{fd, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        return ::poll(watched, 2, 20000) > 0 && watched[1].revents == 0;
    }
    void Serve(const std::optional<std::string>& reply) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::unique_lock<std::mutex> hold(lock_);
        std::string& got = requests_.emplace_back();
        char buffer[4096];
        for (ssize_t n = 1; n > 0;) {
            hold.unlock();
            if (!Ready(fd) || (n = ::recv(fd, buffer, sizeof buffer, 0)) <= 0) break;
            hold.lock();
            const bool head = got.find("\r\n\r\n") == std::string::npos;
            got.append(buffer, static_cast<size_t>(n));
            if (head && got.find("\r\n\r\n") != std::string::npos) {
                ++heads_;
                arrived_.notify_all();
                if (reply) ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
                if (reply) ::shutdown(fd, SHUT_WR);
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    int quit_[2] = {-1, -1};
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> requests_;
    size_t heads_ = 0;
    std::thread thread_;
};

}  // namespace qel::test
