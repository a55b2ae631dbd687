// The dev host's account of its client connections: counting, refusing,
// the watchdog of deadlines and the pace of wrong passwords.
#include "Connections.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace qel::webhost {

namespace {

using namespace std::chrono_literals;

// Deadlines are met to within a tick.
constexpr auto kTick = 100ms;
// Wrong guesses an address may make before its answers start being held back.
constexpr uint32_t kFreeGuesses = 3;
constexpr auto kFirstDelay = 250ms;
constexpr auto kLongestDelay = 2s;
// An address's wrong guesses are forgotten a minute after the last; no more
// addresses than this are remembered at once.
constexpr auto kGuessMemory = 60s;
// When this many addresses are remembered, RecordGuess keeps counting only addresses it already
// holds.
constexpr size_t kMaxGuessers = 4096;

// The key of the per-address maps: the raw 4 or 16 address bytes without the port, so every
// connection from one host shares its counts; a null address or any other family gives the empty
// key, which all such connections share.
std::string AddressBytes(const sockaddr* address) {
    if (address && address->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&in), sizeof in);
    }
    if (address && address->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
    }
    return {};
}

}  // namespace

// The watchdog starts in the initialiser list; watchdog_ is the last member declared, so every
// other member is built before Watch runs.
Connections::Connections(const ConnectionLimits& limits) : limits_(limits), watchdog_([this] { Watch(); }) {}

Connections::~Connections() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the watchdog cannot check the flag and then sleep through the
        // notify; join waits for its current pass.
        stopping_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
}

bool Connections::Acceptable(const sockaddr* address) {
    std::lock_guard lock(mutex_);
    auto found = addresses_.find(AddressBytes(address));
    // With perAddress 64, an address holding 100 counted and 28 refused connections has 128, not
    // below 128, and is turned away before Open; each such refusal waits in refusedUntold_ for the
    // log.
    bool acceptable = found == addresses_.end() || found->second.counted + found->second.refused < 2 * limits_.perAddress;
    refusedUntold_ += !acceptable;
    return acceptable;
}

Connections::Link* Connections::Open(int fd, const sockaddr* address) {
    auto link = std::make_unique<Link>();
    link->fd = fd;
    link->address = AddressBytes(address);
    // Armed before the lock is taken: Arm writes only the atomic deadline.
    AwaitHeader(*link);
    std::lock_guard lock(mutex_);
    Address& mine = addresses_[link->address];
    // Polling every link costs, so closed connections are sought only when a limit would otherwise
    // refuse this one.
    if (counted_ >= limits_.total || mine.counted >= limits_.perAddress) ForgetClosed();
    // Recomputed because ForgetClosed may have lowered the counts.
    link->refused = counted_ >= limits_.total || mine.counted >= limits_.perAddress;
    if (link->refused) {
        ++mine.refused;
        ++refusedUntold_;
    } else {
        ++mine.counted;
        ++counted_;
    }
    // Set for refused links too: it means holding a place in either count, and refused tells
    // Uncount which one to undo.
    link->counted = true;
    links_.insert(link.get());
    // The caller holds the link until it hands the pointer back to Close, which deletes it.
    return link.release();
}

void Connections::Uncount(Link& link) {
    // This guard makes Uncount idempotent, so Release followed by Close decrements only once.
    if (!link.counted) return;
    link.counted = false;
    Address& mine = addresses_[link.address];
    if (link.refused) {
        --mine.refused;
    } else {
        --mine.counted;
        --counted_;
    }
}

// A client that has closed its end leaves its connection counted until the
// library's thread notices and ends, which a client reconnecting at once
// outruns; before anyone is refused, such connections stop counting.
void Connections::ForgetClosed() {
    std::vector<pollfd> fds;
    std::vector<Link*> counted;
    for (Link* link : links_) {
        if (!link->counted || link->refused) continue;
        // Refused links are skipped, since they are answered and closed anyway; POLLRDHUP reports
        // that the peer has shut its sending side.
        fds.push_back({link->fd, POLLRDHUP, 0});
        counted.push_back(link);
    }
    // A zero timeout makes poll return at once; on error or with nothing ready, all counts stay.
    if (poll(fds.data(), fds.size(), 0) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) Uncount(*counted[i]);
}

void Connections::Release(Link& link) noexcept {
    std::lock_guard lock(mutex_);
    Uncount(link);
}

void Connections::Close(Link* link) noexcept {
    // The unique_ptr is declared before the lock, so the link is deleted only after the mutex is
    // released.
    std::unique_ptr<Link> owned(link);
    std::lock_guard lock(mutex_);
    Uncount(*link);
    auto mine = addresses_.find(link->address);
    // An address is forgotten once it holds nothing counted or refused, so the map holds only
    // addresses with live connections.
    if (mine->second.counted == 0 && mine->second.refused == 0) addresses_.erase(mine);
    links_.erase(link);
}

Connections::Clock::duration Connections::GuessDelay(const Link& link) {
    std::lock_guard lock(mutex_);
    auto found = guesses_.find(link.address);
    if (found == guesses_.end() || found->second.wrong < kFreeGuesses) return Clock::duration::zero();
    // Wrong guesses 3, 4, 5 and 6 give 250 ms, 500 ms, 1 s and then the 2 s cap; the limit of 8
    // doublings keeps the shift small however many wrong guesses pile up.
    uint32_t doublings = std::min<uint32_t>(found->second.wrong - kFreeGuesses, 8);
    return std::min<Clock::duration>(kFirstDelay * (1u << doublings), kLongestDelay);
}

void Connections::RecordGuess(const Link& link, bool right) {
    std::lock_guard lock(mutex_);
    if (right) {
        // A right guess forgets the address's history at once.
        guesses_.erase(link.address);
    } else if (guesses_.size() < kMaxGuessers || guesses_.count(link.address)) {
        Guesses& mine = guesses_[link.address];
        ++mine.wrong;
        mine.last = Clock::now();
    }
}

void Connections::Watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Wakes every tick or when the destructor notifies; an early wake just runs the pass
        // again.
        wake_.wait_for(lock, kTick);
        Clock::time_point now = Clock::now();
        for (Link* link : links_) {
            // Compared as raw steady_clock ticks; kNoDeadline is the largest value and so is never
            // passed.
            if (link->deadline.load() > now.time_since_epoch().count()) continue;
            // The socket stays open until the library has closed the
            // connection, which it does only after Close.
            shutdown(link->fd, SHUT_RDWR);
            // Cleared so a cut link is shut down and counted once, not on every tick.
            link->deadline = kNoDeadline;
            ++cutUntold_;
        }
        // At most one line a second, summing everything since the last one.
        if ((refusedUntold_ || cutUntold_) && now - lastTold_ >= 1s) {
            std::string line = "qelwebhost: " + std::to_string(refusedUntold_) + " connections refused over a limit, " +
                               std::to_string(cutUntold_) + " closed past a deadline\n";
            ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
            (void)ignored;
            refusedUntold_ = cutUntold_ = 0;
            lastTold_ = now;
        }
        // Pruned each tick, under the mutex: an address whose last wrong guess is over a minute
        // old starts afresh.
        std::erase_if(guesses_, [&](const auto& entry) { return now - entry.second.last > kGuessMemory; });
    }
}

}  // namespace qel::webhost
