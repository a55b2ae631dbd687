// qelwebhost: loads the plug-in as the controller's web server does and
// serves it over HTTP until SIGINT or SIGTERM.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "Options.h"
#include "WebHost.h"
#include "net/ServiceLocator.h"

namespace {

// Where the controller's clients look for its web server.
constexpr const char* kServiceName = "Morvane/Web Servers/QEL System Web Server/http";

using qel::webhost::EncryptKey;
using qel::webhost::Options;

// The three entry points resolved from the plug-in: Serve calls init before the host starts, hands
// run to the host, and calls finalize after the host has stopped.
struct Plugin {
    void* handle = nullptr;
    void (*init)() = nullptr;
    qel::webhost::RunFn run = nullptr;
    void (*finalize)() = nullptr;
};

void* Symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    // A null from dlsym is taken as a missing symbol.
    if (!address) throw std::runtime_error(std::string("the plug-in lacks ") + name);
    return address;
}

Plugin LoadPlugin(const std::string& path) {
    Plugin plugin;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here instead of during
    // a request; RTLD_LOCAL keeps the plug-in's symbols out of later lookups by other libraries.
    plugin.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin.handle) throw std::runtime_error(std::string("cannot load the plug-in: ") + dlerror());
    plugin.init = reinterpret_cast<void (*)()>(Symbol(plugin.handle, "qelsysapiInit"));
    plugin.run = reinterpret_cast<qel::webhost::RunFn>(Symbol(plugin.handle, "qelsysapiRun"));
    plugin.finalize = reinterpret_cast<void (*)()>(Symbol(plugin.handle, "qelsysapiFinalize"));
    return plugin;
}

// The file must hold exactly key.size() bytes: the loop reads until the key is full or end of
// file, then one more read must return 0, so a 31-byte file fails on got and a 33-byte one on n.
EncryptKey ReadKeyFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    EncryptKey key{};
    size_t got = 0;
    unsigned char extra = 0;
    ssize_t n = 0;
    while (got < key.size()) {
        n = read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    do {
        n = read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (got != key.size() || n != 0)
        throw std::runtime_error(path + ": an encryption key file holds exactly 32 raw bytes");
    return key;
}

std::string RandomPassword() {
    unsigned char bytes[12];
    // RAND_bytes returns 1 on success; any other result is treated as failure.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a password");
    static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string password;
    // 56 letters: the small bias of the modulo does not matter for 12 picks.
    for (unsigned char b : bytes) password += kAlphabet[b % (sizeof kAlphabet - 1)];
    return password;
}

int Serve(const Options& options) {
    qel::webhost::WebHostConfig config;
    config.listenAddress = options.listenAddress;
    config.listenPort = options.listenPort;
    config.maxConnections = options.maxConnections;
    config.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    config.headerTimeout = std::chrono::seconds(options.headerTimeout);
    config.bodyTimeout = std::chrono::seconds(options.bodyTimeout);
    config.maxBody = options.maxBody;
    config.maxForm = options.maxForm;
    config.traceUploads = options.traceUploads;
    config.benchFloor = options.benchFloor;
    // Without --user the user is "qel" and the password is random, printed once the host listens.
    bool generated = options.user.empty();
    if (generated) {
        config.userName = "qel";
        config.password = RandomPassword();
    } else {
        // ParseOptions has already required a colon with text on both sides; find takes the first
        // colon, so the password may itself hold colons.
        size_t colon = options.user.find(':');
        config.userName = options.user.substr(0, colon);
        config.password = options.user.substr(colon + 1);
    }
    if (!options.encryptionKeyFile.empty()) config.encryptKey = ReadKeyFile(options.encryptionKeyFile);

    // The plug-in would start without it and fail every request.
    std::string shareDir = options.shareDir.empty() ? QEL_WEBHOST_DEFAULT_SHARE_DIR : options.shareDir;
    struct stat shareInfo {};
    if (stat(shareDir.c_str(), &shareInfo) != 0)
        throw std::runtime_error("share directory " + shareDir + ": " + std::strerror(errno) + " (--share-dir)");
    if (!S_ISDIR(shareInfo.st_mode))
        throw std::runtime_error("share directory " + shareDir + ": not a directory (--share-dir)");

    // Requests and the plug-in's own threads must not take the shutdown
    // signals: the main thread waits for them. Threads inherit this mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the host or the plug-in starts any thread, and sigwait below needs them
    // blocked to receive them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a client that has gone away then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelwebhost-XXXXXX";
    // mkdtemp replaces the X's in place, which is why pattern's buffer is passed and then copied.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create the upload directory: " + pattern);
    config.uploadDir = pattern;  // mkdtemp creates it with mode 0700

    // Set before the plug-in is loaded and initialised, so both see it.
    setenv("QELSHAREDDIR", shareDir.c_str(), 1);
    // The DNS-SD compatibility library the plug-in may load warns on every
    // use without it.
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    Plugin plugin = LoadPlugin(options.pluginPath.empty() ? QEL_WEBHOST_DEFAULT_PLUGIN : options.pluginPath);
    config.run = plugin.run;
    plugin.init();

    int exitCode = 0;
    bool published = false;
    {
        // The host lives in its own scope so it is destroyed before finalize runs.
        qel::webhost::WebHost host(config);
        try {
            // A failed Start still goes on through Stop, finalize and the upload directory's
            // removal, with exit code 1.
            host.Start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qelwebhost: %s\n", e.what());
            exitCode = 1;
        }
        if (exitCode == 0) {
            // An IPv6 address goes in brackets so that the printed URL can be parsed.
            std::string shown = options.listenAddress.find(':') != std::string::npos
                                    ? "[" + options.listenAddress + "]"
                                    : options.listenAddress;
            // One try, no wait: a dev host runs without a locator as often
            // as with one.
            published = !options.noLocator && qel::net::PublishServiceMapping(nullptr, kServiceName, host.Port());
            if (published) std::fprintf(stderr, "qelwebhost: port published in the service locator\n");
            std::printf("qelwebhost: share directory %s\n", shareDir.c_str());
            if (generated)
                std::printf("qelwebhost: privileged mappings: user '%s', generated password '%s'\n",
                            config.userName.c_str(), config.password.c_str());
            // Tests and scripts wait for this line; it comes last.
            std::printf("qelwebhost: listening on http://%s:%u/\n", shown.c_str(), unsigned(host.Port()));
            std::fflush(stdout);
            int signalNumber = 0;
            // sigwait returns 0 once a blocked stop signal is pending; any error just waits again.
            while (sigwait(&stopSignals, &signalNumber) != 0) {
            }
            std::fprintf(stderr, "qelwebhost: %s received, stopping\n", strsignal(signalNumber));
            // The mapping is withdrawn before the host stops, so the locator does not point at a
            // closed port.
            if (published) qel::net::DeleteServiceMapping(nullptr, kServiceName);
        }
        host.Stop();
    }
    plugin.finalize();
    std::fprintf(stderr, "qelwebhost: plug-in finalised\n");
    // rmdir removes only an empty directory; leftover uploads keep it.
    rmdir(config.uploadDir.c_str());
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Arguments start after the program name; any exception escaping parsing or Serve exits 2,
        // while Serve itself returns 1 when Start fails.
        Options options = qel::webhost::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::fputs(qel::webhost::Usage(), stdout);
            return 0;
        }
        return Serve(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelwebhost: %s\n", e.what());
        return 2;
    }
}
