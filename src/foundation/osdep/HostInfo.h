// The machine's host names, IPv4 addresses and MAC addresses, collected once
// per process.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/StringBase.h"
#include "foundation/osdep/Socket.h"

namespace qel::fnd::osdep {

/// One process-wide instance, guarded by a lock of this module: every member
/// may be called from any thread.
class HostInfo {
public:
    /// An IPv4 address (host byte order) with the MAC text of the interface
    /// it belongs to, "00:00:00:00:00:00" where no hardware address does.
    struct Address {
        uint32_t address = 0;
        WString mac;
    };

    /// The process's instance, created on first use; only the first call's
    /// `enabled` counts, and a disabled instance collects nothing.
    static HostInfo& Instance(bool enabled = true);

    HostInfo(const HostInfo&) = delete;
    HostInfo& operator=(const HostInfo&) = delete;

    /// Collects everything again (interfaces may have come and gone).
    void Refresh();

    /// Lower-case "xx:xx:xx:xx:xx:xx" texts of the interfaces that have a
    /// hardware address, in interface-name order, each once; never the
    /// all-zero text.
    std::vector<WString> GetMACAddresses() const;

    /// One entry per interface with a MAC address (interface-name order),
    /// then the other addresses the machine's name resolves to, then
    /// 127.0.0.1.
    std::vector<Address> GetAddresses() const;

    /// "localhost", then the machine's name when it has another.
    std::vector<WString> GetHostNames() const;

private:
    explicit HostInfo(bool enabled);
    void Collect();

    std::vector<Address> addresses_;
    std::vector<WString> hostNames_;
    bool enabled_;
    // The socket layer stays acquired while the instance lives.
    std::optional<SocketInit> socketInit_;
};

}  // namespace qel::fnd::osdep
