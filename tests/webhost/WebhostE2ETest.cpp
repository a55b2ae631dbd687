// End-to-end tests of qelwebhost: the real server on a free loopback port,
// the built plug-in behind it, curl and plain sockets as clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "webhost_runtime/Crypto.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "s3cret:with colon";

constexpr std::string_view kDeviceModel = R"({"experts": [
  {"programmaticName": "net", "displayName": "R\u00e9seau", "version": "2.1",
   "productId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}]})";
constexpr std::string_view kExpertsBody =
    "<SystemExperts><ExpertInfo productID='{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' "
    "productDisplayName='R\xC3\xA9seau' productVersion='2.1' programmaticName='net' /></SystemExperts>";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// UTF-8 (one- and two-byte sequences, all the fixtures use) to UTF-16LE, as
// the plug-in sends its default documents.
std::string Utf16(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c < 0xC0 ? c : ((c & 0x1Fu) << 6) | (utf8[++i] & 0x3Fu);
        out += {static_cast<char>(cp & 0xFF), static_cast<char>(cp >> 8)};
    }
    return out;
}

std::string Utf8Document(std::string_view root, std::string_view hr, std::string_view body = "") {
    return "<?xml version='1.0' encoding='utf-8'?><" + std::string(root) + " hr='" + std::string(hr) +
           "' version='00010001'>" + std::string(body) + "</" + std::string(root) + ">";
}

std::string Utf16Document(std::string_view hr, std::string_view body = "") {
    return Utf16("<?xml version='1.0' encoding='utf-16le'?><QelSysAPI_Results hr='" + std::string(hr) +
                 "' version='00010001'>" + std::string(body) + "</QelSysAPI_Results>");
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[32];
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned char b : digest) hex += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
    return hex;
}

int Count(std::string_view text, std::string_view part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(bytes.size()))));
    return out;
}

// Polls `done` until it holds or `wait` has passed: the host finishes a
// request (its log line, the removal of its files) just after the client has
// the answer.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds wait = 10s) {
    for (auto end = std::chrono::steady_clock::now() + wait; !done(); std::this_thread::sleep_for(10ms))
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

// Starts a program with stdout and stderr into files; -1 if it cannot start.
pid_t Launch(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end (it bounds its own time, as curl --max-time
// does); its exit status, or -1.
int RunToEnd(const std::vector<std::string>& args) {
    pid_t pid = Launch(args, "/dev/null", "/dev/null");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Reply {
    int status = 0;
    std::string headers;  // as received, the status line first
    std::string body;
};

/// A plain TCP client for what curl cannot do: hold a connection, send a
/// request piece by piece, read until the host closes.
class Client {
public:
    explicit Client(int port, const char* from = "127.0.0.1") : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, from, &address.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);  // a failure shows in Send
        timeval wait{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Send(std::string_view bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    /// Nothing more comes: the host answers, then closes.
    void Finish() { shutdown(fd_, SHUT_WR); }
    /// What arrives until the host closes; nothing if it is still open after 20 s.
    std::optional<std::string> ReadToClose() {
        std::string got;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
        if (n < 0 && errno == EAGAIN) return std::nullopt;
        return got;  // closed or reset
    }

private:
    int fd_;
};

/// A qelwebhost process over a private shared data directory. The process
/// never outlives the object.
class Server {
public:
    explicit Server(std::vector<std::string> extraArgs = {}, bool withKey = true) {
        char pattern[] = "/tmp/qelwebhost-e2e-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        fs::path share = dir_ / "share";
        WriteFile(share / "sim/device.json", kDeviceModel);
        WriteFile(share / "uixml/sysconfig/axis.def.xml", "<?xml version='1.0'?>\n<item kind=\"x\"/>\n");
        WriteFile(share / "uixml/sysconfig/axis.const.de.xml", "<constants lang=\"de\"/>");
        fs::create_directories(share / "QelWebServer");
        fs::create_symlink(QEL_RUNTIME_LIB, share / "QelWebServer/libwebhost_runtime.so");
        fs::create_directories(dir_ / "tmp");
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
        WriteFile(dir_ / "key.bin", std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()));

        std::vector<std::string> args = {QEL_WEBHOST_PATH, "--listen", "127.0.0.1:0", "--share-dir", share.string(),
                                         "--user", std::string(kUser) + ":" + kPassword, "--trace-uploads"};
        if (withKey) args.insert(args.end(), {"--encryption-key-file", (dir_ / "key.bin").string()});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);  // where the host makes its upload directory
        pid_ = Launch(args, dir_ / "stdout.log", dir_ / "stderr.log");

        // Ready once the address is announced; generous for sanitizer builds.
        const std::string marker = "listening on http://127.0.0.1:";
        std::string out;
        auto announced = [&] { return out.find('\n', out.find(marker)) != std::string::npos; };
        Eventually([&] {
            out = ReadFile(dir_ / "stdout.log");
            if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // exited
            return pid_ < 0 || announced();
        }, 60s);
        if (pid_ < 0 || !announced()) {
            std::string log = Log();
            Clear();  // the destructor does not run for a throwing constructor
            throw std::runtime_error("qelwebhost did not start: " + log);
        }
        port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
    }
    ~Server() { Clear(); }

    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    const fs::path& Dir() const { return dir_; }
    bool Running() const { return pid_ > 0; }
    const std::array<uint8_t, 32>& Key() const { return key_; }
    /// Everything the server wrote on stderr so far.
    std::string Log() const { return ReadFile(dir_ / "stderr.log"); }
    /// The upload directory the host created under our TMPDIR.
    std::optional<fs::path> UploadDir() const {
        for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))
            if (entry.path().filename().string().rfind("qelwebhost-", 0) == 0) return entry.path();
        return std::nullopt;
    }

    /// curl with `args` against the server: status, headers and body.
    Reply Curl(const std::vector<std::string>& args) const {
        fs::path body = dir_ / "reply.bin", headers = dir_ / "headers.txt";
        std::vector<std::string> command = {"curl", "-s", "--max-time", "30", "-o", body.string(), "-D",
                                            headers.string()};
        command.insert(command.end(), args.begin(), args.end());
        if (int rc = RunToEnd(command); rc != 0) throw std::runtime_error("curl failed with " + std::to_string(rc));
        std::string text = ReadFile(headers);
        text = text.substr(text.rfind("HTTP/1.1 "));  // the answer, after an interim "100 Continue"
        Reply reply{std::stoi(text.substr(9)), text, ReadFile(body)};
        fs::remove(body);
        fs::remove(headers);
        return reply;
    }

    /// SIGTERM and a bounded wait; the exit status, or -1 if it had to be
    /// killed.
    int Terminate() {
        kill(pid_, SIGTERM);
        int status = 0;
        if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 40s)) return -1;  // killed later
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void Clear() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    std::array<uint8_t, 32> key_{};
    pid_t pid_ = -1;
    int port_ = 0;
};

// One server per test (CTest runs each test in a process of its own).
class ServedHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (RunToEnd({"curl", "--version"}) != 0) GTEST_SKIP() << "curl is not installed (scripts/setup)";
        server_ = std::make_unique<Server>();
    }
    // A clean stop after every test: SIGTERM finalises the plug-in and
    // removes the upload directory, and what a sanitizer finds in the server
    // (reported at exit) fails the test that provoked it.
    void TearDown() override {
        if (!server_ || !server_->Running()) return;
        std::optional<fs::path> uploadDir = server_->UploadDir();
        EXPECT_EQ(server_->Terminate(), 0) << server_->Log();
        EXPECT_NE(server_->Log().find("qelwebhost: plug-in finalised"), std::string::npos) << server_->Log();
        EXPECT_EQ(server_->Log().find("Sanitizer"), std::string::npos) << server_->Log();
        EXPECT_FALSE(uploadDir && fs::exists(*uploadDir));
    }
    /// Replaces the test's server with one started with `args`.
    Server& Restart(std::vector<std::string> args) {
        server_ = std::make_unique<Server>(std::move(args));
        return *server_;
    }

    std::unique_ptr<Server> server_;
};

// Documents of the plug-in, and the host's own answers; the plug-in's
// refusals arrive as 200 with the status in "hr".
using WebhostAnswers = ServedHost;

TEST_F(WebhostAnswers, AsTheClientSeesThemAndOneLogLineEach) {
    const std::string enumForm = "form_data=Function%3DEnumSystemExperts%26";
    const std::string xml16 = "Content-Type: text/xml; charset=utf-16le", xml8 = "Content-Type: text/xml; charset=utf-8";
    const std::string experts16 = Utf16Document("0", kExpertsBody);
    const std::string experts8 = Utf8Document("QelSysAPI_Results", "0", kExpertsBody);
    const std::string challenge = "WWW-Authenticate: Basic realm=\"qelsysapi\"";
    std::vector<uint8_t> cipher = qel::webhost::EncryptForRequest(
        server_->Key(), "Function=EnumSystemExperts&response_encoding=UTF-8&");
    struct Case {
        const char* what;
        std::vector<std::string> args;  // the URL path comes last, made absolute below
        int status;
        std::string body = {};    // empty: not compared
        std::string header = {};  // a header line the answer has, if not empty
    } cases[] = {
        {"UTF-16LE by default", {"--data-raw", enumForm, "/qelsysapi/Server"}, 200, experts16, xml16},
        {"UTF-8 when asked", {"-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "--data-raw",
                              enumForm + "response_encoding%3DUTF-8%26", "/qelsysapi/Server"}, 200, experts8, xml8},
        {"encrypted form", {"--data-urlencode", "encrypted_data=" + Base64(std::string(cipher.begin(), cipher.end())),
                            "/qelsysapi/Server"}, 200, experts8},
        {"catalogue", {"/qelsysapi/ItemDefs?items=axis&loc=de"}, 200,
         Utf8Document("definitions", "0", "<item id=\"axis\" kind=\"x\"/>\n\n<constants lang=\"de\"/>\n"), xml8},
        {"GET on an API mapping", {"/qelsysapi/Server"}, 200, Utf16Document("80004005")},
        {"unknown mapping reaches the plug-in", {"--data-raw", enumForm, "/qelsysapi/NoSuchMapping"}, 200,
         Utf16Document("80004005")},
        {"mapping name differing in case", {"--data-raw", enumForm, "/qelsysapi/sErVeR"}, 200, experts16},
        {"PUT", {"-X", "PUT", "--data-raw", enumForm, "/qelsysapi/Server"}, 405, "", "Allow: GET, POST"},
        {"path outside the service", {"/index.html"}, 404},
        {"no mapping name", {"/qelsysapi/"}, 404},
        {"nested path", {"/qelsysapi/Server/x"}, 404},
        {"non-ASCII mapping name", {"/qelsysapi/%C5%BFerverAuthenticated"}, 404},
        {"floor route disabled", {"/bench/floor?bytes=10"}, 404},
        {"authenticated mapping without credentials", {"--data-raw", enumForm, "/qelsysapi/ServerAuthenticated"},
         401, "", challenge},
        {"firmware mapping in other case without credentials", {"--data-raw", enumForm, "/qelsysapi/serverfirmware"},
         401, "", challenge},
        {"wrong password", {"-u", std::string(kUser) + ":s3cret", "--data-raw", enumForm,
                            "/qelsysapi/ServerAuthenticated"}, 401},
        {"password with a NUL and more", {"-H", "Authorization: Basic " + Base64(std::string(kUser) + ":" + kPassword +
                                                                               std::string(1, '\0') + "junk"),
                                          "--data-raw", enumForm, "/qelsysapi/ServerAuthenticated"}, 401},
        {"right credentials", {"-u", std::string(kUser) + ":" + kPassword, "--data-raw", enumForm,
                               "/qelsysapi/ServerAuthenticated"}, 200, experts16},
    };
    for (Case& c : cases) {
        c.args.back() = server_->Url(c.args.back());
        Reply reply = server_->Curl(c.args);
        EXPECT_EQ(reply.status, c.status) << c.what;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.what;
        }
        if (!c.header.empty()) {
            EXPECT_NE(reply.headers.find(c.header + "\r\n"), std::string::npos) << c.what;
        }
    }
    // The line is written once the answer is sent, possibly after curl has it.
    EXPECT_TRUE(Eventually([&] { return Count(server_->Log(), "ServerAuthenticated\" function=\"Enum") > 0; }));
    std::string log = server_->Log();
    EXPECT_NE(log.find("POST \"/qelsysapi/Server\" function=\"EnumSystemExperts\" status=200 hr=0 bytes=" +
                       std::to_string(experts16.size()) + " ms="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("GET \"/index.html\" function=\"\" status=404 hr=- bytes="), std::string::npos) << log;
}

TEST_F(WebhostAnswers, WrongPasswordsFromAnAddressAreAnsweredEverLater) {
    std::vector<std::string> guess = {"-u", std::string(kUser) + ":guess", "--data-raw", "a=b",
                                      server_->Url("/qelsysapi/ServerAuthenticated")};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(server_->Curl(guess).status, 401);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->Curl(guess).status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    guess[1] = std::string(kUser) + ":" + kPassword;
    EXPECT_EQ(server_->Curl(guess).status, 200);
}

using WebhostUploads = ServedHost;

TEST_F(WebhostUploads, OnlyTheFirmwareMappingStoresThemPrivatelyUntilTheRequestEnds) {
    // A limit above the size of one read, so that a chunked upload has been
    // partly stored when the limit is passed; with a length the host refuses
    // from the header.
    Server& server = Restart({"--max-body", "100000"});
    std::string content = "firmware image\n";
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    WriteFile(server.Dir() / "image.bin", content);
    WriteFile(server.Dir() / "big.bin", std::string(300000, 'z'));
    struct Case {
        std::string mapping;
        std::string file;
        bool chunked;
        int status;
    } cases[] = {{"ServerFirmware", "big.bin", false, 413}, {"ServerFirmware", "big.bin", true, 413},
                 {"Server", "image.bin", false, 413}, {"NoSuchMapping", "image.bin", true, 413},
                 {"ServerFirmware", "image.bin;filename=client image.bin", false, 200}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-u", std::string(kUser) + ":" + kPassword, "-F",
                                         "form_data=Function=EnumSystemExperts&", "-F",
                                         "image=@" + (server.Dir() / c.file).string(),
                                         server.Url("/qelsysapi/" + c.mapping)};
        if (c.chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
        EXPECT_EQ(server.Curl(args).status, c.status) << c.mapping << " " << c.file << (c.chunked ? " chunked" : "");
    }
    // The last one alone was stored, in a private directory, and handed over.
    std::optional<fs::path> uploadDir = server.UploadDir();
    ASSERT_TRUE(uploadDir);
    struct stat info {};
    ASSERT_EQ(stat(uploadDir->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    std::string log = server.Log();
    EXPECT_EQ(Count(log, "upload local="), 1) << log;
    size_t at = log.find("qelwebhost: upload local=\"" + uploadDir->string() + "/upload-");
    EXPECT_NE(log.find("client=\"client image.bin\" bytes=" + std::to_string(content.size()) +
                           " sha256=" + Sha256Hex(content),
                       at),
              std::string::npos)
        << log;
    EXPECT_TRUE(Eventually([&] { return fs::is_empty(*uploadDir); }));
}

// Forms are held in memory: only the firmware mapping takes a body up to
// --max-body, the others up to --max-form. A chunked body far over the limit
// is answered too, not cut off.
TEST_F(WebhostUploads, BodyOfExactlyTheMappingsLimitIsTakenOneByteMoreRefused) {
    Server& server = Restart({"--max-form", "4096", "--max-body", "20000"});
    for (auto [mapping, limit] : {std::pair<std::string, size_t>{"Server", 4096}, {"ServerFirmware", 20000}}) {
        for (bool chunked : {false, true}) {
            for (size_t size : {limit, limit + 1, 16 * limit}) {
                std::string body = "form_data=Function%3DEnumSystemExperts%26&pad=";
                body.resize(size, 'x');
                WriteFile(server.Dir() / "body", body);
                std::vector<std::string> args = {"-u", std::string(kUser) + ":" + kPassword, "--data-binary",
                                                 "@" + (server.Dir() / "body").string(),
                                                 server.Url("/qelsysapi/" + mapping)};
                if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
                EXPECT_EQ(server.Curl(args).status, size == limit ? 200 : 413)
                    << mapping << " " << size << (chunked ? " chunked" : "");
            }
        }
    }
}

using WebhostEncryption = ServedHost;

TEST_F(WebhostEncryption, WithoutAKeyFileEncryptedFormsAreRefused) {
    Server keyless({}, false);
    std::vector<uint8_t> cipher = qel::webhost::EncryptForRequest(keyless.Key(), "Function=EnumSystemExperts&");
    std::string field = "encrypted_data=" + Base64(std::string(cipher.begin(), cipher.end()));
    EXPECT_EQ(keyless.Curl({"--data-urlencode", field, keyless.Url("/qelsysapi/Server")}).body,
              Utf16Document("80004005"));
}

using WebhostFloor = ServedHost;

TEST_F(WebhostFloor, FloorRouteAnswersTheAskedLengthWithoutThePlugin) {
    Server& floor = Restart({"--bench-floor"});
    Reply reply = floor.Curl({floor.Url("/bench/floor?bytes=321")});
    EXPECT_EQ(reply.body.size(), 321u);
    EXPECT_EQ(reply.body.find("QelSysAPI_Results"), std::string::npos);
    EXPECT_EQ(floor.Curl({floor.Url("/bench/floor?bytes=99999999")}).status, 400);
}

// The refusals the log reports, and the lines it takes for them.
std::pair<int, int> Refusals(const std::string& log) {
    std::pair<int, int> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" connections refused") == std::string::npos) continue;
        found = {found.first + std::stoi(line.substr(line.find(' ') + 1)), found.second + 1};
    }
    return found;
}

using WebhostLimits = ServedHost;

TEST_F(WebhostLimits, ConnectionsOverALimitAreAnswered503AndLoggedOnceASecond) {
    Server& server = Restart({"--max-connections", "3", "--max-connections-per-address", "2"});
    auto start = std::chrono::steady_clock::now();
    auto get = [&](const char* from) { return server.Curl({"--interface", from, server.Url("/qelsysapi/ItemDefs")}); };
    Client first(server.Port()), second(server.Port());
    Reply over = get("127.0.0.1");
    EXPECT_EQ(over.status, 503);
    EXPECT_NE(over.headers.find("\r\nRetry-After: 1\r\n"), std::string::npos) << over.headers;
    EXPECT_EQ(get("127.0.0.2").status, 200);
    Client third(server.Port(), "127.0.0.2");
    EXPECT_EQ(get("127.0.0.3").status, 503);
    for (int i = 0; i < 10; ++i) {
        Client refused(server.Port());
        refused.Send("GET /qelsysapi/ItemDefs HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_THAT(refused.ReadToClose().value_or(""), testing::StartsWith("HTTP/1.1 503"));
        std::this_thread::sleep_for(50ms);  // refusals spread over several of the host's checks
    }
    // All reported, in a line a second at most.
    EXPECT_TRUE(Eventually([&] { return Refusals(server.Log()).first == 12; })) << server.Log();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(Refusals(server.Log()).second, 1 + seconds.count()) << server.Log();
    EXPECT_EQ(server.Log().find("status=503"), std::string::npos);
}

// A connection stops counting once its last answer is queued, or once its
// client has closed its end, so a client reconnecting at once is not refused.
TEST_F(WebhostLimits, ClientsReconnectingAtTheLimitAreServed) {
    Server& server = Restart({"--max-connections", "2"});
    std::atomic<int> served = 0;
    auto requests = [&](bool clientCloses) {
        for (int i = 0; i < 100; ++i) {
            Client client(server.Port());
            client.Send(std::string("GET /qelsysapi/ItemDefs HTTP/1.1\r\nHost: x\r\n") +
                        (clientCloses ? "\r\n" : "Connection: close\r\n\r\n"));
            if (clientCloses) client.Finish();
            served += client.ReadToClose().value_or("").starts_with("HTTP/1.1 200");
        }
    };
    std::thread other(requests, false);
    requests(true);
    other.join();
    EXPECT_EQ(served, 200);
}

// However a request trickles in, it must arrive within the deadlines; an
// idle connection waits for its next request no longer than for a header.
TEST_F(WebhostLimits, RequestsMustArriveWithinTheirDeadlines) {
    Server& server = Restart({"--header-timeout", "1", "--body-timeout", "5"});
    const std::string post = "POST /qelsysapi/Server HTTP/1.1\r\nHost: x\r\nContent-Length: ";
    struct Case {
        const char* what;
        std::string start;
        int pieces;  // bytes sent 200 ms apart after the start
        bool answered;
    } cases[] = {
        {"header trickled in", "GET /qelsysapi/ItemDefs HTTP/1.1\r\nX-Slow: ", 100, false},
        {"body trickled in", post + "1000\r\n\r\n", 100, false},
        {"body taking longer than a header may", post + "8\r\n\r\n", 8, true},
        {"idle after an answer", "GET /qelsysapi/ItemDefs HTTP/1.1\r\nHost: x\r\n\r\n", 0, true},
    };
    std::vector<std::future<std::optional<std::string>>> replies;
    for (const Case& c : cases) {
        replies.push_back(std::async(std::launch::async, [&server, &c] {
            Client client(server.Port());
            client.Send(c.start);
            for (int i = 0; i < c.pieces && client.Send("x"); ++i) std::this_thread::sleep_for(200ms);
            return client.ReadToClose();
        }));
    }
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
    Server& server = Restart({"--max-connections", "500", "--max-connections-per-address", "500"});
    std::string status = ReadFile("/proc/" + std::to_string(server.Pid()) + "/status");
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024 + (2ull << 30);
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_AS, &limit, nullptr), 0);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(std::make_unique<Client>(server.Port()));
    EXPECT_EQ(server.Curl({"--interface", "127.0.0.2", server.Url("/qelsysapi/ItemDefs")}).status, 200);
    EXPECT_LE(Count(server.Log(), "\n"), 1) << server.Log();  // its access-log line, no refusal, no cut
}

using WebhostLifecycle = ServedHost;

TEST_F(WebhostLifecycle, MissingShareDirectoryIsNamedAndStopsTheStart) {
    EXPECT_THAT([] { Server server({"--share-dir", "/nonexistent/share"}); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("/nonexistent/share")));
}

TEST_F(WebhostLifecycle, LongPollDoesNotBlockOtherRequests) {
    GTEST_SKIP() << "needs the notification operations (WaitForNotification), which the plug-in lacks so far";
}

}  // namespace
