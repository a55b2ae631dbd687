// The dev host's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::webhost {

struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8080;
    std::string shareDir;
    std::string pluginPath;
    /// Limit of a request body to the firmware mapping, uploads included.
    uint64_t maxBody = 16u * 1024u * 1024u;
    /// Limit of a request body to any other mapping: a form held in memory.
    uint64_t maxForm = 1024u * 1024u;
    uint32_t maxConnections = 1000;
    uint32_t maxConnectionsPerAddress = 64;
    /// Seconds a client has for a request's header, and then for its body.
    uint32_t headerTimeout = 15;
    uint32_t bodyTimeout = 120;
    /// NAME:PASSWORD for the privileged mappings; empty: a random password.
    std::string user;
    std::string encryptionKeyFile;
    /// Prints each uploaded file as it is handed to the plug-in.
    bool traceUploads = false;
    /// Enables the plug-in-free route that benchmarks compare against.
    bool benchFloor = false;
    /// Leaves the service locator alone: no publishing of the port.
    bool noLocator = false;
    bool help = false;
};

/// Parses argv (without the program name). Throws std::invalid_argument
/// with a message for the user.
Options ParseOptions(const std::vector<std::string>& args);

const char* Usage();

}  // namespace qel::webhost
