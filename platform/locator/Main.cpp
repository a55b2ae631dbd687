// qelservicelocator: the controller's service locator, for the dev host and
// the tests, serving on loopback until SIGINT or SIGTERM.
#include "LocatorServer.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

// Points at the server only while Run is in progress, so the signal handler has something to stop;
// it stays null before the server exists and is reset before the server is destroyed.
qel::locator::LocatorServer* g_server = nullptr;

// Installed for both SIGINT and SIGTERM once the server exists; asking the server to stop is what
// lets Run return in main.
extern "C" void OnSignal(int) {
    if (g_server) g_server->Stop();
}

// Accepts only text that is wholly a decimal number within [min, max]: "80x" fails because parsing
// stops at 'x', "-1" fails because from_chars takes no sign for an unsigned type, and "70000"
// fails a max of 65535.
uint32_t ParseNumber(const std::string& option, const std::string& text, uint32_t min, uint32_t max) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw std::invalid_argument(option + ": expected a number from " + std::to_string(min) + " to " +
                                    std::to_string(max) + ", got '" + text + "'");
    return value;
}

// Its clients find it through the same variable, so that a locator on
// another port (a test's, a second developer's) is still the one they reach.
uint16_t DefaultPort() {
    const char* text = std::getenv("QELLOCATORPORT");
    uint32_t port = 0;
    // An unset or empty variable gives the built-in default.
    if (!text || !*text) return 3580;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), port);
    // Only a whole decimal from 1 to 65535 is taken, so "0", "99999" or "35x" fall back to 3580;
    // unlike --port, the variable cannot ask for a free port.
    return ec == std::errc() && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 3580;
}

constexpr const char* kUsage =
    "usage: qelservicelocator [--listen ADDR:PORT] [--port PORT] [--max-connections N]\n"
    "                         [--max-request BYTES] [--timeout MS]\n"
    "Serves the service locator on ADDR (default 127.0.0.1) and PORT (default\n"
    "QELLOCATORPORT when it holds a port number, else 3580; 0 picks a free one).\n"
    "The address it listens on is printed on the first line.\n";

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    // Options below override this default, and a later option overrides an earlier one: "--port 1
    // --listen a:2" ends with port 2.
    uint16_t port = DefaultPort();
    qel::locator::Limits limits;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string option = argv[i];
            if (option == "--help" || option == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            // Every option but help takes a value, so a last argument with nothing after it is
            // reported here, even if its name is unknown.
            if (i + 1 >= argc) throw std::invalid_argument(option + ": unknown option or missing value");
            std::string value = argv[++i];
            if (option == "--listen") {
                // rfind puts the port after the last colon; colon == 0 rejects an empty address
                // such as ":80".
                size_t colon = value.rfind(':');
                if (colon == std::string::npos || colon == 0)
                    throw std::invalid_argument("--listen: expected ADDR:PORT, got '" + value + "'");
                address = value.substr(0, colon);
                port = static_cast<uint16_t>(ParseNumber(option, value.substr(colon + 1), 0, 65535));
            } else if (option == "--port") {
                port = static_cast<uint16_t>(ParseNumber(option, value, 0, 65535));
            } else if (option == "--max-connections") {
                limits.maxConnections = ParseNumber(option, value, 1, 4096);
            } else if (option == "--max-request") {
                limits.maxRequestBytes = ParseNumber(option, value, 64, 1 << 20);
            } else if (option == "--timeout") {
                limits.requestTimeoutMs = static_cast<int>(ParseNumber(option, value, 1, 600000));
            } else {
                throw std::invalid_argument(option + ": unknown option");
            }
        }
        // Built only after every option parsed; an invalid_argument anywhere in the try block
        // exits 2 with the usage text, any other std::exception exits 1.
        qel::locator::LocatorServer server(address, port, limits);
        g_server = &server;
        // Handlers are installed only after g_server is set, so a signal arriving earlier takes
        // its default action.
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // Prints server.Port() rather than the requested port, so the first line shows the port in
        // use even when 0 was asked for.
        std::printf("qelservicelocator listening on %s:%u\n", address.c_str(), static_cast<unsigned>(server.Port()));
        // Flushed at once because stdout to a pipe is fully buffered and readers wait for this
        // line.
        std::fflush(stdout);
        server.Run();
        // Cleared before the server leaves scope so a late signal does not reach a destroyed
        // object.
        g_server = nullptr;
        return 0;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "qelservicelocator: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelservicelocator: %s\n", e.what());
        return 1;
    }
}
