// A recording DNS-SD daemon for the test programs that load the plug-in.
// The programs export DNSServiceRegister and its companions, so the dynamic
// linker binds the plug-in's calls to these before the library's; the TXT
// record is still built by the real library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::testing {

/// How the daemon answers the next registrations.
enum class DnsSdDaemon {
    kAccepts,  // accepted, and the reply (no error) is ready at once
    kAbsent,   // refused at once: no daemon runs
    kSilent,   // accepted, and the reply never comes
    kStuck,    // the call itself blocks until UnblockDnsSd, then accepts
};
void SetDnsSdDaemon(DnsSdDaemon daemon);
void UnblockDnsSd();

struct DnsSdRegistration {
    std::string name;
    std::string type;
    uint16_t port = 0;  // host byte order
    std::vector<std::string> txt;  // the record's entries in order, "key=value"
    bool replied = false;  // the client took the daemon's reply
    bool withdrawn = false;
};

/// Every registration accepted so far, in order.
std::vector<DnsSdRegistration> DnsSdRegistrations();
/// Calls of DNSServiceRegister begun so far, accepted or not.
uint32_t DnsSdRegisterCalls();
/// Waits up to `ms` for the count of begun calls to reach `count`.
bool WaitForDnsSdRegisterCalls(uint32_t count, int32_t ms);
/// Waits up to `ms` for every call to have returned and every accepted
/// registration to be withdrawn.
bool WaitForDnsSdWithdrawals(int32_t ms);

}  // namespace qel::testing
