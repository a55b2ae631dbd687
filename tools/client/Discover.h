// Devices on the local network, found by their DNS-SD service "_qel-sysapi._tcp".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::client {

struct FoundDevice {
    std::string name;     // the service instance
    std::string host;     // its host target, "name.local"
    std::string address;  // IPv4 of the host target, or empty when it did not resolve in time
    uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;
};

/// Browses for `seconds` and resolves each instance seen meanwhile, in the order they appeared.
/// Throws ClientError when no DNS-SD daemon can be reached.
std::vector<FoundDevice> Discover(double seconds);

}  // namespace qel::client
