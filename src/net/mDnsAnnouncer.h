// The device's DNS-SD announcement: one registration of "_qel-sysapi._tcp"
// on the web server's port, made once by a thread of its own because finding
// the port may mean waiting many seconds for the local service locator.
#pragma once

#include <dns_sd.h>

#include <cstdint>

#include "foundation/osdep/Socket.h"
#include "foundation/osdep/Thread.h"

namespace qel::net {

class mDnsAnnouncer : public fnd::osdep::Thread {
public:
    mDnsAnnouncer() = default;
    /// Waits for the body to end.
    ~mDnsAnnouncer() override;

    /// The body has returned; a request may then delete the announcer.
    bool Finished() const;
    /// Cuts short every wait of the body and gives it up to `waitMs` to end.
    /// True when it ended: the announcer may then be deleted at once.
    bool StopWithin(int32_t waitMs);
    /// For a body still stuck in a call nobody can cut short (the DNS-SD
    /// library waiting on its daemon): from now on it withdraws its own
    /// registration when it ends, and this object must never be deleted.
    void Abandon();

protected:
    uint32_t Run() override;

private:
    int32_t Announce();

    fnd::osdep::StopSignal stop_;
    bool finished_ = false;   // guarded by the module's registration lock
    bool abandoned_ = false;  // guarded by the module's registration lock
};

/// Withdraws the registration the announcer made, if any. Only after the
/// announcer was deleted or abandoned.
void WithdrawRegistration();

/// Adds "MAC" from the default interface when the record has none, registers
/// `name` with DNS-SD and waits for the daemon's reply. 0 or the DNS-SD error.
int32_t RegisterService(const char* name, const char* type, const char* domain, uint16_t port, TXTRecordRef* txt,
                        DNSServiceRef* out);

/// Waits (bounded, and cut short like every socket wait) for the daemon's
/// reply to a registration and processes it.
void ProcessRegistrationReply(DNSServiceRef registration);

}  // namespace qel::net
