// The dev host's command line: parsing and usage text.
#include "Options.h"

#include <charconv>
#include <stdexcept>

namespace qel::webhost {

namespace {

// The whole text must be a decimal number no larger than max: from_chars takes no sign or space,
// and a number past 64 bits sets ec.
uint64_t ParseUnsigned(const std::string& option, const std::string& text, uint64_t max) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max)
        throw std::invalid_argument(option + ": not a number up to " + std::to_string(max) + ": '" + text + "'");
    return value;
}

uint32_t ParsePositive(const std::string& option, const std::string& text, uint32_t max) {
    // max fits in 32 bits, so the cast keeps the value.
    auto value = static_cast<uint32_t>(ParseUnsigned(option, text, max));
    if (value == 0) throw std::invalid_argument(option + ": must be at least 1");
    return value;
}

void ParseListen(const std::string& text, Options& options) {
    // rfind leaves an address's own colons in place: "[::1]:8080" gives "[::1]", then "::1" once
    // the brackets are stripped, and port 8080; "::1:8080" gives the same.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--listen: expected ADDR:PORT, got '" + text + "'");
    std::string address = text.substr(0, colon);
    // An IPv6 address is written in brackets so that its colons stay apart
    // from the port's.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    // Rejects ":8080" and "[]:8080"; an empty port is rejected by ParseUnsigned, while port 0
    // passes.
    if (address.empty()) throw std::invalid_argument("--listen: empty address in '" + text + "'");
    options.listenAddress = address;
    options.listenPort = static_cast<uint16_t>(ParseUnsigned("--listen", text.substr(colon + 1), 65535));
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Both "--name VALUE" and "--name=VALUE".
        std::string name = arg;
        std::optional<std::string> inlineValue;
        // Only arguments starting with "--" split, at the first '=': "--user=a:b=c" has the value
        // "a:b=c", and "-h=x" stays whole and is unknown.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // The next argument is consumed only when value() is called, so a flag never swallows the
        // argument after it; each call without an inline value advances i.
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) throw std::invalid_argument(name + ": missing value");
            return args[++i];
        };
        if (name == "--listen") {
            ParseListen(value(), options);
        } else if (name == "--share-dir") {
            options.shareDir = value();
        } else if (name == "--plugin") {
            options.pluginPath = value();
        } else if (name == "--max-body") {
            // Half the 64-bit range is the upper bound for both body sizes.
            options.maxBody = ParseUnsigned(name, value(), UINT64_MAX / 2);
        } else if (name == "--max-form") {
            options.maxForm = ParseUnsigned(name, value(), UINT64_MAX / 2);
        } else if (name == "--max-connections") {
            options.maxConnections = ParsePositive(name, value(), 4096);
        } else if (name == "--max-connections-per-address") {
            options.maxConnectionsPerAddress = ParsePositive(name, value(), 4096);
        } else if (name == "--header-timeout") {
            options.headerTimeout = ParsePositive(name, value(), 3600);
        } else if (name == "--body-timeout") {
            options.bodyTimeout = ParsePositive(name, value(), 86400);
        } else if (name == "--user") {
            options.user = value();
            size_t colon = options.user.find(':');
            // Rejects "name", ":pw" and "name:"; Serve relies on this to split at the first colon.
            if (colon == std::string::npos || colon == 0 || colon + 1 == options.user.size())
                throw std::invalid_argument("--user: expected NAME:PASSWORD, both non-empty");
        } else if (name == "--encryption-key-file") {
            options.encryptionKeyFile = value();
        } else if (name == "--trace-uploads" && !inlineValue) {
            options.traceUploads = true;
        } else if (name == "--bench-floor" && !inlineValue) {
            options.benchFloor = true;
        } else if (name == "--no-locator" && !inlineValue) {
            options.noLocator = true;
        } else if ((name == "--help" || name == "-h") && !inlineValue) {
            options.help = true;
        } else {
            // Also reached by any argument that is not an option, since nothing here takes
            // positional arguments.
            throw std::invalid_argument("unknown option '" + arg + "' (try --help)");
        }
    }
    // Options given more than once keep their last value.
    return options;
}

const char* Usage() {
    // A string literal, so the pointer stays valid for the whole program.
    return "usage: qelwebhost [options]\n"
           "  --listen ADDR:PORT           address to serve (default 127.0.0.1:8080; port 0 picks a free one)\n"
           "  --share-dir DIR              shared data directory for the plug-in (QELSHAREDDIR);\n"
           "                               default: the simulated device of the build tree\n"
           "  --plugin PATH                the plug-in to load (default: the one built with this host)\n"
           "  --max-body BYTES             largest body for ServerFirmware, uploads included (default 16 MiB)\n"
           "  --max-form BYTES             largest body for any other mapping; no uploads there (default 1 MiB)\n"
           "  --max-connections N          simultaneous connections, one thread each (default 1000);\n"
           "                               more are answered 503 with Retry-After\n"
           "  --max-connections-per-address N\n"
           "                               simultaneous connections from one client address (default 64)\n"
           "  --header-timeout SECONDS     time for a request's header, and for the next one on an idle\n"
           "                               connection (default 15)\n"
           "  --body-timeout SECONDS       time for a request's body once its header is in (default 120)\n"
           "  --user NAME:PASSWORD         credentials of ServerAuthenticated and ServerFirmware;\n"
           "                               default: user 'qel' with a random password printed at start\n"
           "  --encryption-key-file FILE   32 raw bytes: the key of encrypted form data\n"
           "  --trace-uploads              print each uploaded file handed to the plug-in (stderr)\n"
           "  --bench-floor                serve /bench/floor?bytes=N, the host without the plug-in\n"
           "  --no-locator                 do not publish the port in the service locator (QELLOCATORPORT)\n";
}

}  // namespace qel::webhost
