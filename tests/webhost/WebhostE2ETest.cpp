// End-to-end tests of qelwebhost: the real server on a free loopback port,
// the built plug-in behind it, curl and plain sockets as clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Processes.h"
#include "webhost_runtime/Crypto.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::Eventually;
using qel::testing::Launch;
using qel::testing::ReadFile;
using qel::testing::WriteFile;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr const char* kCredentials = "admin:s3cret:with colon";
constexpr std::string_view kKey = "0123456789abcdef0123456789ABCDEF";  // AES-256: 32 bytes
constexpr std::string_view kItemDefs = "GET /qelsysapi/ItemDefs HTTP/1.1\r\nHost: x\r\n";

constexpr std::string_view kDeviceModel = R"({"experts": [
  {"programmaticName": "net", "displayName": "R\u00e9seau", "version": "2.1",
   "productId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}],
 "items": [{"expert": "net", "name": "Eth0", "uri": "//localhost/net/Eth0",
            "properties": [{"tag": "0x2002", "type": 2, "value": 0}]}]})";
constexpr std::string_view kExpertsBody =
    "<SystemExperts><ExpertInfo productID='{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' "
    "productDisplayName='R\xC3\xA9seau' productVersion='2.1' programmaticName='net' /></SystemExperts>";

// A document as the plug-in writes it. UTF-16LE, its default, is made from
// one- and two-byte UTF-8 sequences, all the fixtures use.
std::string Document(const std::string& hr, std::string_view body = "", const std::string& encoding = "utf-16le",
                     const std::string& root = "QelSysAPI_Results") {
    std::string utf8 = "<?xml version='1.0' encoding='" + encoding + "'?><" + root + " hr='" + hr +
                       "' version='00010001'>" + std::string(body) + "</" + root + ">";
    if (encoding == "utf-8") return utf8;
    std::string utf16;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c < 0xC0 ? c : ((c & 0x1Fu) << 6) | (utf8[++i] & 0x3Fu);
        utf16 += {static_cast<char>(cp & 0xFF), static_cast<char>(cp >> 8)};
    }
    return utf16;
}

std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
    return out;
}

// The field a client sends for `form` under the key of the host's key file.
std::string EncryptedField(std::string_view form) {
    auto cipher = qel::webhost::EncryptForRequest(std::span(reinterpret_cast<const uint8_t*>(kKey.data()), 32), form);
    return "encrypted_data=" + Base64(std::string(cipher.begin(), cipher.end()));
}

// The connections the log reports refused, and the lines it takes for them.
std::pair<int, int> Refusals(const std::string& log) {
    std::pair<int, int> found;
    for (size_t at = log.find(" connections refused"); at != std::string::npos;
         at = log.find(" connections refused", at + 1))
        found = {found.first + std::stoi(log.substr(log.rfind(' ', at - 1))), found.second + 1};
    return found;
}

// An answer as received; its headers start with the status line.
struct Reply { int status; std::string headers, body; };

/// A plain TCP client for what curl cannot do: hold a connection, send a
/// request piece by piece, read until the host closes.
struct Client {
    explicit Client(int port, const char* from = "127.0.0.1") : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{AF_INET, 0, {}, {}};
        inet_pton(AF_INET, from, &address.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // a failure shows in Send
        timeval wait{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Client() { close(fd); }
    Client(const Client&) = delete;

    bool Send(std::string_view bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Whether an answer, or the host's close, has arrived.
    bool Answered() { return recv(fd, &peeked, 1, MSG_PEEK | MSG_DONTWAIT) >= 0; }
    /// What arrives until the host closes; nothing if it is still open after 20 s.
    std::optional<std::string> ReadToClose() {
        std::string got;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
        if (n < 0 && errno == EAGAIN) return std::nullopt;
        return got;  // closed or reset
    }

    int fd;
    char peeked = 0;
};

/// Each test starts one qelwebhost over a private shared data directory; the
/// process never outlives the test.
class ServedHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed (scripts/setup)";
        char pattern[] = "/tmp/qelwebhost-e2e-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        WriteFile(dir_ / "share/sim/device.json", kDeviceModel);
        WriteFile(dir_ / "share/uixml/sysconfig/axis.def.xml", "<?xml version='1.0'?>\n<item kind=\"x\"/>\n");
        WriteFile(dir_ / "share/uixml/sysconfig/axis.const.de.xml", "<constants lang=\"de\"/>");
        fs::create_directories(dir_ / "share/QelWebServer");
        fs::create_symlink(QEL_RUNTIME_LIB, dir_ / "share/QelWebServer/libwebhost_runtime.so");
        fs::create_directories(dir_ / "tmp");
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);  // where the host makes its upload directory
    }
    // A clean stop after every test: SIGTERM finalises the plug-in and
    // removes the upload directory, and what a sanitizer finds in the server
    // (reported at exit) fails the test that provoked it.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = -1;
            if (Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 40s)) pid_ = -1;
            EXPECT_EQ(status, 0) << "exit status of " << Log();
            EXPECT_THAT(Log(), AllOf(HasSubstr("plug-in finalised"), Not(HasSubstr("Sanitizer"))));
            EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
        }
        if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    /// Starts the host with `args` after the test's defaults; throws, with
    /// its log, if it does not start.
    void Start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {QEL_WEBHOST_PATH, "--listen", "127.0.0.1:0", "--share-dir",
                                   (dir_ / "share").string(), "--user", kCredentials, "--trace-uploads"});
        if (!getenv("QELLOCATORPORT")) args.push_back("--no-locator");  // a developer's locator stays untouched
        pid_ = Launch(args, dir_ / "stdout.log", dir_ / "stderr.log");
        // Ready once the address is announced; generous for sanitizer builds.
        const std::string marker = "listening on http://127.0.0.1:";
        std::string out;
        bool announced = Eventually([&] {
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // exited
            out = ReadFile(dir_ / "stdout.log");
            return pid_ < 0 || out.find('\n', out.find(marker)) != std::string::npos;
        }, 60s);
        if (pid_ < 0 || !announced) throw std::runtime_error("qelwebhost did not start: " + Log());
        port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
    }

    /// Everything the host wrote on stderr so far.
    std::string Log() const { return ReadFile(dir_ / "stderr.log"); }

    /// curl with `args`, the last a path on the host: the answer, after an
    /// interim "100 Continue".
    Reply Curl(std::vector<std::string> args) const {
        args.back() = "http://127.0.0.1:" + std::to_string(port_) + args.back();
        args.insert(args.begin(), {"curl", "-s", "-i", "--max-time", "30"});  // curl bounds its own time
        int status = -1;
        if (pid_t pid = Launch(args, dir_ / "reply"); pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
            throw std::runtime_error("curl failed, wait status " + std::to_string(status));
        std::string text = ReadFile(dir_ / "reply");
        size_t at = 0;
        while (text.compare(at, 10, "HTTP/1.1 1") == 0) at = text.find("\r\n\r\n", at) + 4;
        size_t end = text.find("\r\n\r\n", at);
        return {std::stoi(text.substr(at + 9)), text.substr(at, end + 2 - at), text.substr(end + 4)};
    }

    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Documents of the plug-in, and the host's own answers; the plug-in's
// refusals arrive as 200 with the status in "hr".
using WebhostAnswers = ServedHost;

TEST_F(WebhostAnswers, AsTheClientSeesThemAndOneLogLineEach) {
    WriteFile(dir_ / "key.bin", kKey);
    Start({"--encryption-key-file", (dir_ / "key.bin").string()});
    const std::string form = "form_data=Function%3DEnumSystemExperts%26", xml = "Content-Type: text/xml; charset=utf-";
    const std::string server = "/qelsysapi/Server", authenticated = "/qelsysapi/ServerAuthenticated";
    const std::string experts16 = Document("0", kExpertsBody), experts8 = Document("0", kExpertsBody, "utf-8");
    // curl's arguments with the URL path last, the status, and the body and a
    // header line of the answer when not empty.
    struct Case { std::vector<std::string> args; int status; std::string body = {}, header = {}; } cases[] = {
        {{"--data-raw", form, server}, 200, experts16, xml + "16le"},
        {{"-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "--data-raw",
          form + "response_encoding%3DUTF-8%26", server}, 200, experts8, xml + "8"},
        {{"--data-urlencode", EncryptedField("Function=EnumSystemExperts&response_encoding=UTF-8&"), server}, 200,
         experts8},
        {{"/qelsysapi/ItemDefs?items=axis&loc=de"}, 200,  // the catalogue
         Document("0", "<item id=\"axis\" kind=\"x\"/>\n\n<constants lang=\"de\"/>\n", "utf-8", "definitions"),
         xml + "8"},
        {{server}, 200, Document("80004005")},  // GET on an API mapping
        {{"--data-raw", form, "/qelsysapi/NoSuchMapping"}, 200, Document("80004005")},  // reaches the plug-in
        {{"--data-raw", form, "/qelsysapi/sErVeR"}, 200, experts16},
        {{"-X", "PUT", "--data-raw", form, server}, 405, "", "Allow: GET, POST"},
        {{"--data-raw", form, authenticated}, 401, "", "WWW-Authenticate: Basic realm=\"qelsysapi\""},
        {{"--data-raw", form, "/qelsysapi/serverfirmware"}, 401, "", "WWW-Authenticate: Basic realm=\"qelsysapi\""},
        {{"-u", "admin:s3cret", "--data-raw", form, authenticated}, 401},
        // The whole decoded text counts, a NUL and what follows it included.
        {{"-H", "Authorization: Basic " + Base64(std::string(kCredentials) + '\0' + "junk"), "--data-raw", form,
          authenticated}, 401},
        {{"-u", kCredentials, "--data-raw", form, authenticated}, 200, experts16},
        // Outside "/qelsysapi/NAME", and the floor route of a host without it.
        {{"/index.html"}, 404}, {{"/qelsysapi/"}, 404}, {{"/qelsysapi/Server/x"}, 404},
        {{"/qelsysapi/%C5%BFerverAuthenticated"}, 404}, {{"/bench/floor?bytes=10"}, 404},
    };
    for (Case& c : cases) {
        Reply reply = Curl(c.args);
        EXPECT_EQ(reply.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(c.body.empty() ? c.body : reply.body, c.body) << testing::PrintToString(c.args);
        EXPECT_THAT(reply.headers, HasSubstr(c.header + "\r\n")) << testing::PrintToString(c.args);
    }
    // The line is written once the answer is sent, possibly after curl has it.
    EXPECT_TRUE(Eventually([&] { return Log().find("ServerAuthenticated\" function=\"Enum") != std::string::npos; }));
    EXPECT_THAT(Log(), HasSubstr("POST \"/qelsysapi/Server\" function=\"EnumSystemExperts\" status=200 hr=0 bytes=" +
                                 std::to_string(experts16.size()) + " ms="));
    EXPECT_THAT(Log(), HasSubstr("GET \"/index.html\" function=\"\" status=404 hr=- bytes="));
}

// A wrong guess is held in its connection's thread, as a long poll is held
// in the plug-in: other connections are served meanwhile.
TEST_F(WebhostAnswers, WrongPasswordsFromAnAddressAreAnsweredEverLaterWithoutHoldingOthers) {
    Start();
    std::vector<std::string> guess = {"-u", "admin:guess", "--data-raw", "a=b", "/qelsysapi/ServerAuthenticated"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl(guess).status, 401);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Curl(guess).status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    Client held(port_), other(port_);
    held.Send("POST /qelsysapi/ServerAuthenticated HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n"
              "Authorization: Basic " + Base64("admin:guess") + "\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the host takes up the held request first
    other.Send(std::string(kItemDefs) + "Connection: close\r\n\r\n");
    EXPECT_THAT(other.ReadToClose().value_or(""), StartsWith("HTTP/1.1 200"));
    EXPECT_FALSE(held.Answered());
    EXPECT_THAT(held.ReadToClose().value_or(""), StartsWith("HTTP/1.1 401"));
    guess[1] = kCredentials;
    EXPECT_EQ(Curl(guess).status, 200);
}

// A client long-polls for changes: a wait in progress is answered by the
// change another client makes, changes made meanwhile come oldest first, and
// unregistering ends a wait on the same context.
TEST_F(WebhostAnswers, NotificationsByLongPoll) {
    Start();
    const auto form = [](const std::string& text) { return "form_data=" + text + "%26response_encoding%3DUTF-8%26"; };
    const auto ask = [&](const std::string& text) {
        return Curl({"-u", kCredentials, "--data-raw", form(text), "/qelsysapi/ServerAuthenticated"}).body;
    };
    const std::string registered = ask("Function%3DRegisterNotifications");
    const size_t at = registered.find("context='") + 9;
    const std::string context = registered.substr(at, registered.find('\'', at) - at);
    const std::string wait = "Function%3DWaitForNotification%26Context%3D" + context;
    const auto waitInBackground = [&] {
        auto waiter = std::make_unique<Client>(port_);
        waiter->Send("POST /qelsysapi/Server HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form(wait).size()) +
                     "\r\n\r\n" + form(wait));
        std::this_thread::sleep_for(300ms);  // the wait is under way before what ends it
        return waiter;
    };
    const auto change = [&](int value) {
        ask("Function%3DPersistPropertyChanges%26Plugins%3Dnet%26Items%3DEth0%26NbrTags%3D1%26Tag_0%3D2002"
            "%26NbrTags_0%3D1%26Tag_0_0%3D2002%26Type_0_0%3D2%26Value_0_0%3D" + std::to_string(value));
    };
    const std::string changed =
        Document("0", "<NotifyReason reason='1' /><URIs><URI>//localhost/net/Eth0</URI></URIs>", "utf-8");
    auto waiter = waitInBackground();
    change(1);
    EXPECT_THAT(waiter->ReadToClose().value_or(""), HasSubstr(changed));
    for (int value = 2; value <= 4; ++value) change(value);
    EXPECT_EQ(ask(wait), changed);
    // A change is rendered once; each answer takes it in its own encoding.
    EXPECT_EQ(Curl({"-u", kCredentials, "--data-raw", "form_data=" + wait + "%26", "/qelsysapi/ServerAuthenticated"}).body,
              Document("0", "<NotifyReason reason='1' /><URIs><URI>//localhost/net/Eth0</URI></URIs>"));
    EXPECT_EQ(ask(wait), changed);
    waiter = waitInBackground();
    EXPECT_EQ(ask("Function%3DUnregisterNotifications%26Context%3D" + context),
              Document("0", "<NotificationContext context='0' />", "utf-8"));
    EXPECT_THAT(waiter->ReadToClose().value_or(""), HasSubstr(Document("80004005", "", "utf-8")));
}

using WebhostUploads = ServedHost;

// Forms are held in memory: only the firmware mapping takes uploads, and a
// body up to --max-body; the others a form up to --max-form. That limit is
// above the size of one read, so that a chunked upload has been partly
// stored when it is passed; with a length the host refuses from the header.
TEST_F(WebhostUploads, OnlyTheFirmwareMappingStoresThemAndEachMappingTakesABodyUpToItsLimit) {
    Start({"--max-form", "4096", "--max-body", "100000"});
    std::string content = "firmware image\n";
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    WriteFile(dir_ / "image.bin", content);
    WriteFile(dir_ / "big.bin", std::string(300000, 'z'));
    const std::string form = "form_data=Function=EnumSystemExperts&", chunked = "Transfer-Encoding: chunked";
    const std::string big = "image=@" + (dir_ / "big.bin").string(), image = "image=@" + (dir_ / "image.bin").string();
    std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"-F", form, "-F", big, "/qelsysapi/ServerFirmware"}, 413},
        {{"-H", chunked, "-F", form, "-F", big, "/qelsysapi/ServerFirmware"}, 413},
        {{"-F", form, "-F", image, "/qelsysapi/Server"}, 413},
        {{"-H", chunked, "-F", form, "-F", image, "/qelsysapi/NoSuchMapping"}, 413},
        {{"-F", form, "-F", image + ";filename=client image.bin", "/qelsysapi/ServerFirmware"}, 200}};
    // A body of exactly the limit is taken, one byte more refused; a chunked
    // one far over it is answered too, not cut off.
    for (auto [mapping, limit] : {std::pair<std::string, size_t>{"Server", 4096}, {"ServerFirmware", 100000}}) {
        for (size_t size : {limit, limit + 1, limit + 300000}) {
            std::string body = "form_data=Function%3DEnumSystemExperts%26&pad=", file = dir_ / std::to_string(size);
            body.resize(size, 'x');
            WriteFile(file, body);
            int status = size == limit ? 200 : 413;
            cases.push_back({{"--data-binary", "@" + file, "/qelsysapi/" + mapping}, status});
            cases.push_back({{"-H", chunked, "--data-binary", "@" + file, "/qelsysapi/" + mapping}, status});
        }
    }
    for (auto& [args, status] : cases) {
        args.insert(args.begin(), {"-u", kCredentials});
        EXPECT_EQ(Curl(args).status, status) << testing::PrintToString(args);
    }
    // The upload alone was stored, in a private directory, and handed over.
    std::string log = Log();
    EXPECT_EQ(log.find("upload local="), log.rfind("upload local=")) << log;  // one at most, and one below
    size_t at = log.find("upload local=\"") + 14;
    fs::path stored = log.substr(at, log.find('"', at) - at);
    EXPECT_EQ(stored.parent_path().parent_path(), dir_ / "tmp");
    EXPECT_EQ(fs::status(stored.parent_path()).permissions(), fs::perms::owner_all);
    unsigned char digest[32];
    EVP_Digest(content.data(), content.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string sha256;
    for (unsigned char b : digest) sha256 += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
    EXPECT_THAT(log, HasSubstr("\" client=\"client image.bin\" bytes=" + std::to_string(content.size()) +
                               " sha256=" + sha256));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(stored); }));
}

using WebhostLimits = ServedHost;

// A connection stops counting once its last answer is queued, or once its
// client has closed its end, so a client reconnecting at once is served. One
// over a limit is answered 503, reported in a line a second at most.
TEST_F(WebhostLimits, ConnectionsOverALimitAreAnswered503AndReconnectingClientsServed) {
    Start({"--max-connections", "3", "--max-connections-per-address", "2"});
    std::atomic<int> served = 0;
    auto reconnect = [&](bool clientCloses) {
        for (int i = 0; i < 100; ++i) {
            Client client(port_);
            client.Send(std::string(kItemDefs) + (clientCloses ? "\r\n" : "Connection: close\r\n\r\n"));
            if (clientCloses) shutdown(client.fd, SHUT_WR);  // the host answers, then closes
            served += client.ReadToClose().value_or("").starts_with("HTTP/1.1 200");
        }
    };
    std::thread other(reconnect, false);
    reconnect(true);
    other.join();
    EXPECT_EQ(served, 200);

    auto start = std::chrono::steady_clock::now();
    auto get = [&](const char* from) { return Curl({"--interface", from, "/qelsysapi/ItemDefs"}); };
    Client first(port_), second(port_);
    EXPECT_THAT(get("127.0.0.1").headers, AllOf(StartsWith("HTTP/1.1 503"), HasSubstr("\r\nRetry-After: 1\r\n")));
    EXPECT_EQ(get("127.0.0.2").status, 200);
    Client third(port_, "127.0.0.2");
    EXPECT_EQ(get("127.0.0.3").status, 503);
    for (int i = 0; i < 10; ++i) {
        Client refused(port_);
        refused.Send(std::string(kItemDefs) + "\r\n");
        EXPECT_THAT(refused.ReadToClose().value_or(""), StartsWith("HTTP/1.1 503"));
        std::this_thread::sleep_for(50ms);  // refusals spread over several of the host's checks
    }
    EXPECT_TRUE(Eventually([&] { return Refusals(Log()).first == 12; })) << Log();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(Refusals(Log()).second, 1 + seconds.count()) << Log();
    EXPECT_THAT(Log(), Not(HasSubstr("status=503")));
}

// However a request trickles in, it must arrive within the deadlines; an
// idle connection waits for its next request no longer than for a header.
TEST_F(WebhostLimits, RequestsMustArriveWithinTheirDeadlines) {
    Start({"--header-timeout", "1", "--body-timeout", "5"});
    const std::string post = "POST /qelsysapi/Server HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    // What the client sends at once, then bytes sent 200 ms apart, and whether it is answered.
    struct Case { const char* what; std::string start; int pieces; bool answered; } cases[] = {
        {"header trickled in", "GET /qelsysapi/ItemDefs HTTP/1.1\r\nX-Slow: ", 100, false},
        {"body trickled in", post + "1000\r\n\r\n", 100, false},
        {"body taking longer than a header may", post + "8\r\n\r\n", 8, true},
        {"idle after an answer", std::string(kItemDefs) + "\r\n", 0, true},
    };
    std::vector<std::future<std::optional<std::string>>> replies;
    for (const Case& c : cases)
        replies.push_back(std::async(std::launch::async, [this, &c] {
            Client client(port_);
            client.Send(c.start);
            for (int i = 0; i < c.pieces && client.Send("x"); ++i) std::this_thread::sleep_for(200ms);
            return client.ReadToClose();
        }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::optional<std::string> reply = replies[i].get();
        ASSERT_TRUE(reply) << cases[i].what << ": still open";
        EXPECT_EQ(reply->starts_with("HTTP/1.1 200"), cases[i].answered) << cases[i].what << ": " << *reply;
    }
}

// Each connection has a thread of its own: with small stacks hundreds fit in
// an address space as small as the 32-bit controller's.
TEST_F(WebhostLimits, HundredsOfIdleConnectionsFitASmallAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve terabytes of address space";
#endif
    Start({"--max-connections", "500", "--max-connections-per-address", "500"});
    std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
    rlim_t most = std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024 + (2ull << 30);
    rlimit limit{most, most};
    ASSERT_EQ(prlimit(pid_, RLIMIT_AS, &limit, nullptr), 0);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<Client>(port_));
    EXPECT_EQ(Curl({"--interface", "127.0.0.2", "/qelsysapi/ItemDefs"}).status, 200);
    EXPECT_EQ(std::count_if(idle.begin(), idle.end(), [](auto& client) { return client->Answered(); }), 0);
    EXPECT_EQ(Log().find('\n'), Log().rfind('\n')) << Log();  // its access-log line, no refusal, no cut
}

using WebhostOptions = ServedHost;

TEST_F(WebhostOptions, MissingShareDirectoryIsNamedAndStopsTheStart) {
    EXPECT_THAT([&] { Start({"--share-dir", "/nonexistent/share"}); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("/nonexistent/share")));
}

TEST_F(WebhostOptions, FloorRouteAnswersWithoutThePlugInAndWithoutAKeyFileEncryptedFormsAreRefused) {
    Start({"--bench-floor"});
    EXPECT_THAT(Curl({"/bench/floor?bytes=321"}).body,
                AllOf(testing::SizeIs(321), Not(HasSubstr("QelSysAPI_Results"))));
    EXPECT_EQ(Curl({"/bench/floor?bytes=99999999"}).status, 400);
    EXPECT_EQ(Curl({"--data-urlencode", EncryptedField("Function=EnumSystemExperts&"), "/qelsysapi/Server"}).body,
              Document("80004005"));
}
}  // namespace
