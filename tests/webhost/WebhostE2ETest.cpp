// End-to-end tests of qelwebhost: the real server on a free loopback port,
// the built plug-in behind it, curl as the client.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Generous: under emulation the host starts and answers slowly.
constexpr auto kStartTimeout = 60s;
constexpr auto kStopTimeout = 40s;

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
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string Base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(bytes.size()))));
    return out;
}

// Runs a program with stdout into `out` (if given); returns the exit status
// or -1. The program must bound its own run time (curl --max-time).
int Spawn(const std::vector<std::string>& args, std::string* out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (out) out->append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls `done` for up to 10 s: the host finishes a request (its log line, the
// removal of its files) just after the client has the answer.
bool Eventually(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done(); std::this_thread::sleep_for(10ms))
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

struct Reply {
    int status = 0;
    std::string headers;  // as received, the status line first
    std::string body;
    /// The value of the header `name` as the host writes it, or empty.
    std::string Header(const std::string& name) const {
        size_t at = headers.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        at += name.size() + 4;
        return headers.substr(at, headers.find("\r\n", at) - at);
    }
};

/// A qelwebhost process over a private shared data directory. The process
/// never outlives the object.
class Server {
public:
    explicit Server(std::vector<std::string> extraArgs = {}, bool withKey = true) {
        char pattern[] = "/tmp/qelwebhost-e2e-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        share_ = dir_ / "share";
        WriteFile(share_ / "sim/device.json", kDeviceModel);
        WriteFile(share_ / "uixml/sysconfig/axis.def.xml", "<?xml version='1.0'?>\n<item kind=\"x\"/>\n");
        WriteFile(share_ / "uixml/sysconfig/axis.const.de.xml", "<constants lang=\"de\"/>");
        fs::create_directories(share_ / "QelWebServer");
        fs::create_symlink(QEL_RUNTIME_LIB, share_ / "QelWebServer/libwebhost_runtime.so");
        fs::create_directories(dir_ / "tmp");
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
        WriteFile(dir_ / "key.bin", std::string_view(reinterpret_cast<const char*>(key_.data()), key_.size()));

        std::vector<std::string> args = {QEL_WEBHOST_PATH, "--listen", "127.0.0.1:0", "--share-dir", share_.string(),
                                         "--user", std::string(kUser) + ":" + kPassword, "--trace-uploads"};
        if (withKey) args.insert(args.end(), {"--encryption-key-file", (dir_ / "key.bin").string()});
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        Start(args);
    }

    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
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
        fs::path bodyFile = dir_ / "reply.bin", headerFile = dir_ / "headers.txt";
        std::vector<std::string> command = {"curl", "-s", "--max-time", "30", "-o", bodyFile.string(),
                                            "-D", headerFile.string(), "-w", "%{http_code}"};
        command.insert(command.end(), args.begin(), args.end());
        std::string out;
        if (int rc = Spawn(command, &out); rc != 0) throw std::runtime_error("curl failed with " + std::to_string(rc));
        Reply reply{std::stoi(out), ReadFile(headerFile), ReadFile(bodyFile)};
        fs::remove(bodyFile);
        fs::remove(headerFile);
        return reply;
    }

    /// SIGTERM and a bounded wait; the exit status, or -1 if it had to be
    /// killed.
    int Terminate() {
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;  // the destructor kills it
    }

private:
    void Start(const std::vector<std::string>& args) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::string logPath = (dir_ / "stderr.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string()};
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        if (rc != 0) {
            close(pipeFds[0]);
            pid_ = -1;
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
            throw std::runtime_error("cannot start qelwebhost");
        }

        // Readiness: the line announcing the address, within a deadline.
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        const std::string marker = "listening on http://127.0.0.1:";
        while (out.find(marker) == std::string::npos || out.find('\n', out.find(marker)) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{pipeFds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[512];
            ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        size_t at = out.find(marker);
        if (at == std::string::npos) {
            // Thrown from the constructor: the destructor will not reap it.
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            std::string log = Log();
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
            throw std::runtime_error("qelwebhost did not start: " + log);
        }
        port_ = std::stoi(out.substr(at + marker.size()));
    }

    fs::path dir_;
    fs::path share_;
    std::array<uint8_t, 32> key_{};
    pid_t pid_ = -1;
    int port_ = 0;
};

// One server per test (CTest runs each test in a process of its own).
class ServedHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string version;
        if (Spawn({"curl", "--version"}, &version) != 0) GTEST_SKIP() << "curl is not installed (scripts/setup)";
        server_ = std::make_unique<Server>();
    }
    // A clean stop after every test, so that what a sanitizer finds in the
    // server (reported at exit) fails the test that provoked it.
    void TearDown() override {
        if (!server_ || !server_->Running()) return;
        EXPECT_EQ(server_->Terminate(), 0) << server_->Log();
        EXPECT_EQ(server_->Log().find("Sanitizer"), std::string::npos) << server_->Log();
    }

    Reply Post(std::string_view mapping, const std::string& form, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"--data-raw", form, server_->Url("/qelsysapi/" + std::string(mapping))};
        args.insert(args.begin(), extra.begin(), extra.end());
        return server_->Curl(args);
    }

    std::unique_ptr<Server> server_;
};

using WebhostDocuments = ServedHost;

TEST_F(WebhostDocuments, AnswersInTheEncodingAsked) {
    const std::string xml16 = "text/xml; charset=utf-16le", xml8 = "text/xml; charset=utf-8";
    const std::string utf8Experts = Utf8Document("QelSysAPI_Results", "0", kExpertsBody);
    struct Case {
        const char* what;
        std::vector<std::string> args;  // the URL path comes last, made absolute below
        std::string contentType;
        std::string body;
    } cases[] = {
        {"UTF-16LE by default", {"--data-raw", "form_data=Function%3DEnumSystemExperts%26", "/qelsysapi/Server"},
         xml16, Utf16Document("0", kExpertsBody)},
        {"UTF-8 when asked", {"-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8", "--data-raw",
                              "form_data=Function%3DEnumSystemExperts%26response_encoding%3DUTF-8%26",
                              "/qelsysapi/Server"}, xml8, utf8Experts},
        {"multipart form", {"-F", "form_data=Function=EnumSystemExperts&response_encoding=UTF-8&", "/qelsysapi/Server"},
         xml8, utf8Experts},
        {"catalogue", {"/qelsysapi/ItemDefs?items=axis&loc=de"}, xml8,
         Utf8Document("definitions", "0", "<item id=\"axis\" kind=\"x\"/>\n\n<constants lang=\"de\"/>\n")},
        {"names outside the catalogue", {"/qelsysapi/ItemDefs?items=..%2F..%2Fsim%2Fdevice,%2Fetc%2Fpasswd&loc=de"},
         xml8, Utf8Document("definitions", "1")},
    };
    for (Case& c : cases) {
        c.args.back() = server_->Url(c.args.back());
        Reply reply = server_->Curl(c.args);
        EXPECT_EQ(reply.status, 200) << c.what;
        EXPECT_EQ(reply.Header("Content-Type"), c.contentType) << c.what;
        EXPECT_EQ(reply.body, c.body) << c.what;
    }
}

// The host's own answers and the plug-in's refusals, which arrive as 200
// with the status in "hr".
using WebhostStatuses = ServedHost;

TEST_F(WebhostStatuses, RoutingMethodsAndCredentials) {
    const std::string enumForm = "form_data=Function%3DEnumSystemExperts%26";
    const std::string challenge = "WWW-Authenticate: Basic realm=\"qelsysapi\"";
    struct Case {
        const char* what;
        std::vector<std::string> args;  // the URL path comes last, made absolute below
        int status;
        std::string body = {};    // empty: not compared
        std::string header = {};  // a header line the answer has, if not empty
    } cases[] = {
        {"GET on an API mapping", {"/qelsysapi/Server"}, 200, Utf16Document("80004005")},
        {"POST on a catalogue mapping", {"--data-raw", "x=1", "/qelsysapi/ItemDefs"}, 200, Utf16Document("80004005")},
        {"unknown mapping reaches the plug-in", {"--data-raw", enumForm, "/qelsysapi/NoSuchMapping"}, 200,
         Utf16Document("80004005")},
        {"mapping name differing in case", {"--data-raw", enumForm, "/qelsysapi/sErVeR"}, 200,
         Utf16Document("0", kExpertsBody)},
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
        {"wrong user", {"-u", std::string("root:") + kPassword, "--data-raw", enumForm, "/qelsysapi/ServerFirmware"},
         401},
        {"password with a NUL and more", {"-H", "Authorization: Basic " + Base64(std::string(kUser) + ":" + kPassword +
                                                                               std::string(1, '\0') + "junk"),
                                          "--data-raw", enumForm, "/qelsysapi/ServerAuthenticated"}, 401},
        {"right credentials", {"-u", std::string(kUser) + ":" + kPassword, "--data-raw", enumForm,
                               "/qelsysapi/ServerAuthenticated"}, 200, Utf16Document("0", kExpertsBody)},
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
}

TEST_F(WebhostStatuses, AccessLogHasOneLinePerRequest) {
    Post("Server", "form_data=Function%3DEnumSystemExperts%26");
    server_->Curl({server_->Url("/nowhere")});
    std::string expectedBytes = std::to_string(Utf16Document("0", kExpertsBody).size());
    EXPECT_TRUE(Eventually([&] { return server_->Log().find("\"/nowhere\"") != std::string::npos; }));
    std::string log = server_->Log();
    EXPECT_NE(log.find("POST \"/qelsysapi/Server\" function=\"EnumSystemExperts\" status=200 hr=0 bytes=" +
                       expectedBytes + " ms="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("GET \"/nowhere\" function=\"\" status=404 hr=- bytes="), std::string::npos) << log;
}

using WebhostUploads = ServedHost;

TEST_F(WebhostUploads, FileIsStoredPrivatelyWhileTheRequestRunsAndDeletedAfter) {
    std::string content = "firmware image\n";
    for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
    fs::path local = server_->Dir() / "image.bin";
    WriteFile(local, content);
    Reply reply = server_->Curl({"-u", std::string(kUser) + ":" + kPassword, "-F",
                                 "form_data=Function=EnumSystemExperts&", "-F",
                                 "image=@" + local.string() + ";filename=client image.bin",
                                 server_->Url("/qelsysapi/ServerFirmware")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Utf16Document("0", kExpertsBody));

    std::optional<fs::path> uploadDir = server_->UploadDir();
    ASSERT_TRUE(uploadDir);
    struct stat info {};
    ASSERT_EQ(stat(uploadDir->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    std::string log = server_->Log();
    std::string prefix = "qelwebhost: upload local=\"";
    size_t at = log.find(prefix + uploadDir->string() + "/upload-");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("client=\"client image.bin\" bytes=" + std::to_string(content.size()) +
                        " sha256=" + Sha256Hex(content)),
              std::string::npos)
        << line;
    std::string localName = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
    EXPECT_TRUE(Eventually([&] { return !fs::exists(localName); })) << localName;
}

TEST_F(WebhostUploads, UploadsElsewhereOrOverTheLimitAreRefusedAndNothingIsLeft) {
    // A limit above the size of one read, so that a chunked upload has been
    // partly stored when the limit is passed; with a length the host refuses
    // from the header.
    Server server({"--max-body", "100000"});
    fs::path big = server.Dir() / "big.bin", small = server.Dir() / "small.bin";
    WriteFile(big, std::string(300000, 'z'));
    WriteFile(small, "image");
    struct Case {
        std::string mapping;
        fs::path file;
        bool chunked;
    } cases[] = {{"ServerFirmware", big, false}, {"ServerFirmware", big, true}, {"Server", small, false},
                 {"NoSuchMapping", small, true}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-u", std::string(kUser) + ":" + kPassword, "-F",
                                         "form_data=Function=EnumSystemExperts&", "-F", "image=@" + c.file.string(),
                                         server.Url("/qelsysapi/" + c.mapping)};
        if (c.chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
        EXPECT_EQ(server.Curl(args).status, 413) << c.mapping << (c.chunked ? " chunked" : "");
    }
    EXPECT_EQ(server.Log().find("upload local="), std::string::npos);
    std::optional<fs::path> uploadDir = server.UploadDir();
    ASSERT_TRUE(uploadDir);
    EXPECT_TRUE(Eventually([&] { return fs::is_empty(*uploadDir); }));
}

// Forms are held in memory: only the firmware mapping takes a body up to
// --max-body, the others up to --max-form. A chunked body far over the limit
// is answered too, not cut off.
TEST_F(WebhostUploads, BodyOfExactlyTheMappingsLimitIsTakenOneByteMoreRefused) {
    Server server({"--max-form", "4096", "--max-body", "20000"});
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

TEST_F(WebhostEncryption, EncryptedFormIsReadWithTheHostsKeyOnly) {
    Server keyless({}, false);
    std::vector<uint8_t> cipher = qel::webhost::EncryptForRequest(
        server_->Key(), "Function=EnumSystemExperts&response_encoding=UTF-8&");
    std::string field = "encrypted_data=" + Base64(std::string(cipher.begin(), cipher.end()));
    Reply reply = server_->Curl({"--data-urlencode", field, server_->Url("/qelsysapi/Server")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, Utf8Document("QelSysAPI_Results", "0", kExpertsBody));
    EXPECT_EQ(keyless.Curl({"--data-urlencode", field, keyless.Url("/qelsysapi/Server")}).body,
              Utf16Document("80004005"));
}

using WebhostFloor = ServedHost;

TEST_F(WebhostFloor, FloorRouteAnswersTheAskedLengthWithoutThePlugin) {
    Server floor({"--bench-floor"});
    Reply reply = floor.Curl({"--data-raw", "form_data=Function%3DEnumSystemExperts%26",
                              floor.Url("/bench/floor?bytes=321")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), 321u);
    EXPECT_EQ(reply.body.find("QelSysAPI_Results"), std::string::npos);
    EXPECT_EQ(floor.Curl({floor.Url("/bench/floor?bytes=99999999")}).status, 400);
}

using WebhostLifecycle = ServedHost;

TEST_F(WebhostLifecycle, SigtermFinalisesThePluginAndExitsZero) {
    ASSERT_EQ(Post("Server", "form_data=Function%3DEnumSystemExperts%26").status, 200);
    std::optional<fs::path> uploadDir = server_->UploadDir();
    ASSERT_TRUE(uploadDir);
    EXPECT_EQ(server_->Terminate(), 0);
    std::string log = server_->Log();
    EXPECT_NE(log.find("qelwebhost: plug-in finalised"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(*uploadDir));
}

TEST_F(WebhostLifecycle, MissingShareDirectoryIsNamedAndStopsTheStart) {
    EXPECT_THAT([] { Server server({"--share-dir", "/nonexistent/share"}); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("/nonexistent/share")));
}

TEST_F(WebhostLifecycle, LongPollDoesNotBlockOtherRequests) {
    GTEST_SKIP() << "needs the notification operations (WaitForNotification), which the plug-in lacks so far";
}

}  // namespace
