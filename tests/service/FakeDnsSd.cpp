// The recording daemon behind the exported DNS-SD calls.
#include "FakeDnsSd.h"

#include <dns_sd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// Handle returned for each accepted registration, defined under the struct name that dns_sd.h's
// DNSServiceRef points to. It holds a socket pair whose first end the client polls, plus the reply
// callback and its context.
struct _DNSServiceRef_t {
    int ends[2] = {-1, -1};  // the reply is ready when ends[0] is readable
    // Position in registrations. That vector only grows, so the index stays valid until
    // deallocation.
    size_t index = 0;
    DNSServiceRegisterReply callback = nullptr;
    void* context = nullptr;
};

namespace qel::testing {

namespace {

// State shared by every exported call and the test helpers, guarded by lock. changed is notified
// on each change to calls, inCall, unblocked or a withdrawal, so waiters recheck their predicate.
struct Daemon {
    std::mutex lock;
    std::condition_variable changed;
    DnsSdDaemon mode = DnsSdDaemon::kAccepts;
    bool unblocked = false;
    uint32_t calls = 0;
    uint32_t inCall = 0;  // begun and not yet returned
    std::vector<DnsSdRegistration> registrations;
};

// Allocated once and never deleted, so a call still blocked at process exit never touches a
// destroyed mutex.
Daemon& The() {
    static auto* daemon = new Daemon;
    return *daemon;
}

// Splits a TXT record, where each entry is a length byte followed by that many bytes. For example
// {3,'a','=','b'} gives "a=b". A length running past the end stops parsing, and null bytes give no
// entries.
std::vector<std::string> Entries(const uint8_t* bytes, uint16_t length) {
    std::vector<std::string> entries;
    for (uint16_t at = 0; bytes && at < length;) {
        const uint8_t size = bytes[at++];
        if (at + size > length) break;
        entries.emplace_back(reinterpret_cast<const char*>(bytes + at), size);
        at = static_cast<uint16_t>(at + size);
    }
    return entries;
}

// wait_for with a predicate returns the predicate's value, so false means the timeout passed
// first.
template <typename Ready>
bool WaitFor(int32_t ms, Ready ready) {
    std::unique_lock<std::mutex> hold(The().lock);
    return The().changed.wait_for(hold, std::chrono::milliseconds(ms), ready);
}

}  // namespace

// Clears unblocked so an earlier UnblockDnsSd cannot release the next stuck call.
void SetDnsSdDaemon(DnsSdDaemon mode) {
    std::lock_guard<std::mutex> hold(The().lock);
    The().mode = mode;
    The().unblocked = false;
}

void UnblockDnsSd() {
    std::lock_guard<std::mutex> hold(The().lock);
    The().unblocked = true;
    The().changed.notify_all();
}

std::vector<DnsSdRegistration> DnsSdRegistrations() {
    std::lock_guard<std::mutex> hold(The().lock);
    return The().registrations;
}

uint32_t DnsSdRegisterCalls() {
    std::lock_guard<std::mutex> hold(The().lock);
    return The().calls;
}

bool WaitForDnsSdRegisterCalls(uint32_t count, int32_t ms) {
    return WaitFor(ms, [count] { return The().calls >= count; });
}

bool WaitForDnsSdWithdrawals(int32_t ms) {
    return WaitFor(ms, [] {
        if (The().inCall != 0) return false;
        for (const DnsSdRegistration& r : The().registrations)
            if (!r.withdrawn) return false;
        return true;
    });
}

}  // namespace qel::testing

using qel::testing::DnsSdDaemon;
using qel::testing::Entries;
using qel::testing::The;

extern "C" {

__attribute__((visibility("default"))) DNSServiceErrorType DNSSD_API
DNSServiceRegister(DNSServiceRef* out, DNSServiceFlags, uint32_t, const char* name, const char* type, const char*,
                   const char*, uint16_t port, uint16_t txtLength, const void* txt, DNSServiceRegisterReply callback,
                   void* context) {
    // The call is counted and waiters are woken before any mode applies, so kAbsent and stuck
    // calls still count as begun.
    std::unique_lock<std::mutex> hold(The().lock);
    ++The().calls;
    ++The().inCall;
    // The destructor runs on every return path while hold is still locked, which keeps inCall
    // exact for WaitForDnsSdWithdrawals.
    struct Returning {
        ~Returning() {  // under the lock, held until the return
            --The().inCall;
            The().changed.notify_all();
        }
    } returning;
    The().changed.notify_all();
    DnsSdDaemon mode = The().mode;
    if (mode == DnsSdDaemon::kStuck) {
        // wait releases the lock while blocked, so the helpers and other calls can run until
        // UnblockDnsSd.
        The().changed.wait(hold, [] { return The().unblocked; });
        mode = DnsSdDaemon::kAccepts;
    }
    if (mode == DnsSdDaemon::kAbsent) return kDNSServiceErr_Unknown;  // what the library answers without a daemon
    auto* made = new _DNSServiceRef_t;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made->ends) != 0) {
        delete made;
        return kDNSServiceErr_NoMemory;
    }
    // One byte makes ends[0] readable at once. kSilent writes nothing, so a client waiting on that
    // socket never sees a reply.
    if (mode == DnsSdDaemon::kAccepts) (void)!::write(made->ends[1], "r", 1);
    made->callback = callback;
    made->context = context;
    made->index = The().registrations.size();
    // port arrives in network byte order and is stored in host order.
    The().registrations.push_back(
        {name ? name : "", type ? type : "", ntohs(port), Entries(static_cast<const uint8_t*>(txt), txtLength), false, false});
    *out = made;
    return kDNSServiceErr_NoError;
}

__attribute__((visibility("default"))) int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) {
    return ref ? ref->ends[0] : -1;
}

__attribute__((visibility("default"))) DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef ref) {
    char reply;
    // The read blocks until a byte is there, so clients call this only once DNSServiceRefSockFD is
    // readable.
    if (!ref || ::read(ref->ends[0], &reply, 1) != 1) return kDNSServiceErr_Unknown;
    {
        std::lock_guard<std::mutex> hold(The().lock);
        The().registrations[ref->index].replied = true;
    }
    // The callback runs after the lock is released, so it may call back into these functions
    // without deadlocking.
    ref->callback(ref, 0, kDNSServiceErr_NoError, "", "", "", ref->context);
    return kDNSServiceErr_NoError;
}

__attribute__((visibility("default"))) void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
    if (!ref) return;
    {
        std::lock_guard<std::mutex> hold(The().lock);
        // Marked and notified before the sockets close, so a withdrawal waiter can wake as soon as
        // this returns.
        The().registrations[ref->index].withdrawn = true;
        The().changed.notify_all();
    }
    ::close(ref->ends[0]);
    ::close(ref->ends[1]);
    delete ref;
}
}
