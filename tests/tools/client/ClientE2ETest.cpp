// qelsysapi as its user sees it: command lines against the dev host and a device model of the test's
// own, against hosts that answer badly, and its status table against docs/HTTP.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Statuses.h"
#include "support/Processes.h"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::testing::Eventually;
using qel::testing::Launch;
using qel::testing::ReadFile;
using qel::testing::WriteFile;
using testing::HasSubstr;

// These credentials match the "--user qel:pw" the host is started with. Commands that change the
// device pass them, while reads run without them.
constexpr const char* kUser = "--user=qel:pw";

// Two experts, an alias to clash with, every kind of value the client shows, a fast firmware.
constexpr std::string_view kDeviceModel = R"({"experts": [
  {"programmaticName": "net", "displayName": "R\u00e9seau", "version": "2.1",
   "productId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
  {"programmaticName": "sys", "displayName": "System", "version": "1.0",
   "productId": "{11111111-2222-3333-4444-555555555555}"}],
 "items": [
  {"expert": "net", "name": "Eth0", "uri": "//localhost/net/Eth0", "alias": "uplink", "properties": [
    {"tag": "0x2001", "type": 6, "value": "10.0.0.2", "requiresRestart": true},
    {"tag": "0x2002", "type": 2, "value": 1500},
    {"tag": "0x2003", "type": 6, "value": "02:00:00:00:00:01", "readOnly": true},
    {"tag": "0x2004", "type": 7, "value": {"seconds": 3856325213, "fraction": 9223372036854775808}}]},
  {"expert": "net", "name": "Eth1", "uri": "//localhost/net/Eth1", "properties": [
    {"tag": "0x2002", "type": 2, "value": 576}, {"tag": "0x2005", "type": 4, "value": 2.5}]},
  {"expert": "sys", "name": "Board", "uri": "//localhost/sys/Board", "properties": [
    {"tag": "0x3001", "type": 5, "value": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
    {"tag": "0x3002", "type": 3, "value": 4}]}],
 "firmware": {"version": "2.0.0", "millisecondsPerPercent": 1}})";

// The default (exit -1, empty texts) is what Finish returns when the client never started or had
// to be killed. Every case expects 0, 1 or 2, so such a run fails.
struct Outcome {
    int exit = -1;
    std::string out, err;
};

/// The client's runs share a private directory; `Client` runs one to its end.
class ClientRuns : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, and the resulting name is the run's private directory.
    void SetUp() override {
        char pattern[] = "/tmp/qelsysapi-client-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        // Launch hands the children this process's environment. Clearing these variables means the
        // client's host and credentials come only from its command line.
        unsetenv("QELSYSAPI_PASSWORD");
        unsetenv("QELSYSAPI_HOST");
        unsetenv("QELSYSAPI_USER");
        setenv("TZ", "UTC", 1);  // the device writes local times into its texts
    }
    // Only a started host is stopped; BadHost never sets host_. The host must leave on SIGTERM
    // with exit status 0 within 40 s. If it never exits, status stays -1 and the check fails with
    // the host's stderr.
    void TearDown() override {
        if (host_ > 0) {
            kill(host_, SIGTERM);
            int status = -1;
            EXPECT_TRUE(Eventually([&] { return waitpid(host_, &status, WNOHANG) == host_; }, 40s));
            EXPECT_EQ(status, 0) << ReadFile(dir_ / "host.err");
        }
        // This runs after the host has stopped, so the host's share directory and log go with the
        // rest.
        fs::remove_all(dir_);
    }

    // The client path and "--host" with the current port are put in front of the command line. The
    // vector is taken by value, so the caller's copy stays as it was.
    pid_t Spawn(std::vector<std::string> args, const std::string& name) {
        args.insert(args.begin(), {QEL_CLIENT_PATH, "--host", "127.0.0.1:" + std::to_string(port_)});
        return Launch(args, dir_ / (name + ".out"), dir_ / (name + ".err"), true);
    }
    // The exit is the program's status, or 128 plus the signal number when it died of a signal, as
    // shells report it.
    Outcome Finish(pid_t pid, const std::string& name) {
        int status = -1;
        if (pid < 0 || !Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
            // A client still running after 60 s is killed and reaped with a blocking waitpid, so
            // no zombie is left behind.
            if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
            return {};
        }
        Outcome got{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(dir_ / (name + ".out")),
                    ReadFile(dir_ / (name + ".err"))};
        // A sanitizer's exit status can look like the client's own failure.
        EXPECT_THAT(got.err, testing::Not(testing::AnyOf(HasSubstr("Sanitizer"), HasSubstr("runtime error")))) << name;
        return got;
    }
    // Runs in sequence reuse the "client" file names. Launch truncates them, so each Outcome holds
    // only its own run's texts.
    Outcome Client(std::vector<std::string> args) { return Finish(Spawn(std::move(args), "client"), "client"); }

    // The host listens on port 0, so the kernel picks a free port, and the test learns it from the
    // host's "listening on" line. The runtime library is linked under the share directory's
    // QelWebServer path.
    void StartHost() {
        WriteFile(dir_ / "share/sim/device.json", kDeviceModel);
        fs::create_directories(dir_ / "share/QelWebServer");
        fs::create_symlink(QEL_RUNTIME_LIB, dir_ / "share/QelWebServer/libwebhost_runtime.so");
        host_ = Launch({QEL_WEBHOST_PATH, "--listen", "127.0.0.1:0", "--share-dir", (dir_ / "share").string(), "--user",
                        "qel:pw", "--no-locator"},
                       dir_ / "host.out", dir_ / "host.err");
        const std::string marker = "listening on http://127.0.0.1:";
        std::string out;
        // The wait lasts until a newline follows the marker, so the port digits are complete.
        // Before the marker appears, find returns npos, and find('\n', npos) returns npos as well,
        // so the wait simply goes on.
        ASSERT_TRUE(Eventually([&] { return (out = ReadFile(dir_ / "host.out")).find('\n', out.find(marker)) != std::string::npos; }, 60s))
            << ReadFile(dir_ / "host.err");
        // std::stoi stops at the first non-digit, so the text after the marker yields just the
        // port number.
        port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
    }

    fs::path dir_;
    // The host's pid stays -1 until StartHost runs, which tells TearDown there is no host to stop.
    pid_t host_ = -1;
    // This is set by StartHost or BadHost::SetUp. It stays 0 in tests that ask for help only and
    // never reach a host.
    int port_ = 0;
};

// One command line, its exit status and exactly what it prints on stdout; on a failure, a piece of
// what it says on stderr. For a bad host, what it answers.
struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    // An empty expected stderr is a substring of any text, so cases that expect success accept
    // whatever the client writes there.
    std::string err = {};
    // Only BadHost cases fill this in; it is the raw HTTP response the canned host sends.
    std::string answer = {};
};

// Runs every case and reports each with its command line. The answer is cut to 200 characters so a
// huge body such as the 100001-element list does not flood the output.
template <class Run> void Walk(const std::vector<Case>& cases, Run run) {
    for (const Case& c : cases) {
        const Outcome got = run(c);
        const std::string shown = testing::PrintToString(c.args) + " " + c.answer.substr(0, 200);
        EXPECT_EQ(got.exit, c.exit) << shown << "\n" << got.err;
        EXPECT_EQ(got.out, c.out) << shown;
        EXPECT_THAT(got.err, HasSubstr(c.err)) << shown;
    }
}

using ClientCommands = ClientRuns;

// Every command in its table and its JSON form, in an order whose changes the later reads show.
TEST_F(ClientCommands, AgainstTheDevHost) {
    StartHost();
    // The first row is the item's own URI under tag 0x01000000, ahead of the model's properties.
    // The time's fraction 9223372036854775808 is 2^63 out of 2^64, which shows as .500000.
    const std::string eth0 =
        "TAG         TYPE    VALUE\n"
        "0x01000000  string  //localhost/net/Eth0\n"
        "0x00002001  string  10.0.0.2\n"
        "0x00002002  int2    1500\n"
        "0x00002003  string  02:00:00:00:00:01\n"
        "0x00002004  time    2026-03-14T09:26:53.500000Z\n";
    // The image is the 14-byte "VERSION=2.1.0\n" plus 70000 bytes, so 70014 bytes, the size the
    // upload case reports.
    WriteFile(dir_ / "image.bin", "VERSION=2.1.0\n" + std::string(70000, '\x5A'));
    // The order is part of the test. The set is read back by the next get, and the rename to
    // "backup" is found by items. The second upload of 2.1.0 is refused until --overwrite. The
    // factory reset brings 0x2001 back to 10.0.0.2.
    const std::vector<Case> cases = {
        {{"experts"}, 0,
         "NAME  DISPLAY NAME  VERSION  PRODUCT ID\n"
         "net   R\xC3\xA9seau        2.1      {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\n"
         "sys   System        1.0      {11111111-2222-3333-4444-555555555555}\n"},
        {{"experts", "--json"}, 0,
         "[\n  {\n    \"displayName\": \"R\xC3\xA9seau\",\n    \"name\": \"net\",\n    \"productId\": "
         "\"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\",\n    \"version\": \"2.1\"\n  },\n  {\n    \"displayName\": "
         "\"System\",\n    \"name\": \"sys\",\n    \"productId\": \"{11111111-2222-3333-4444-555555555555}\",\n    "
         "\"version\": \"1.0\"\n  }\n]\n"},
        // The UTF-16LE document as UTF-8, its declaration saying so.
        {{"--xml", "items", "sys"}, 0,
         "<?xml version='1.0' encoding='utf-8'?><QelSysAPI_Results hr='0' version='00010001'><URIs>"
         "<URI>//localhost/sys/Board</URI></URIs></QelSysAPI_Results>\n"},
        {{"items"}, 0, "URI\n//localhost/net/Eth0\n//localhost/net/Eth1\n//localhost/sys/Board\n"},
        {{"items", "net", "uplink,Eth1", "--json"}, 0, "[\n  \"//localhost/net/Eth0\",\n  \"//localhost/net/Eth1\"\n]\n"},
        {{"items", "net", "nothing"}, 0, "", "no items found"},
        {{"get", "//localhost/net/Eth0"}, 0, eth0},
        {{"get", "sys/Board", "--json"}, 0,
         "[\n  {\n    \"tag\": \"0x01000000\",\n    \"type\": \"string\",\n    \"value\": \"//localhost/sys/Board\"\n"
         "  },\n  {\n    \"tag\": \"0x00003001\",\n    \"type\": \"guid\",\n    \"value\": "
         "\"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\"\n  },\n  {\n    \"tag\": \"0x00003002\",\n    \"type\": "
         "\"unsigned\",\n    \"value\": 4\n  }\n]\n"},
        {{"get", "net/Eth1", "0x2005", "2002"}, 0, "TAG         TYPE    VALUE\n0x00002002  int2    576\n0x00002005  double  2.500000\n"},
        {{"get", "net/Eth1", "--json", "2005"}, 0,
         "[\n  {\n    \"tag\": \"0x00002005\",\n    \"type\": \"double\",\n    \"value\": 2.5\n  }\n]\n"},
        {{"get", "net/Eth9"}, 1, "", "80040A01 NoSuchItem: the locator selects no item"},
        {{"get", "net/Eth0", "7x"}, 2, "", "a tag is hexadecimal"},
        {{kUser, "set", "net/Eth0", "2002=9000", "2004=2030-01-02T03:04:05Z", "--validate-only"}, 0,
         "Item //localhost/net/Eth0:\n0x00002002 would change from 1500 to 9000\n0x00002004 would change from "
         "2026-03-14 09:26:53 to 2030-01-02 03:04:05\nValidated: 2 change(s) would be applied.\n"},
        {{kUser, "set", "net/Eth0", "2004=2030-01-02T03:04:05Z", "0x2001=10.0.0.3"}, 0,
         "Item //localhost/net/Eth0:\n0x00002004 changed from 2026-03-14 09:26:53 to 2030-01-02 03:04:05\n"
         "0x00002001 changed from \"10.0.0.2\" to \"10.0.0.3\" (takes effect after a restart)\n2 change(s) applied.\n"
         "The device must restart for this to take effect (qelsysapi reset).\n"},
        {{"get", "net/Eth0", "2004", "2001"}, 0,
         "TAG         TYPE    VALUE\n0x00002001  string  10.0.0.3\n0x00002004  time    2030-01-02T03:04:05Z\n"},
        {{kUser, "set", "net/Eth0", "2003=x", "--json"}, 1,
         "{\n  \"detail\": [\n    \"Item //localhost/net/Eth0:\",\n    \"0x00002003 refused: read-only\",\n    "
         "\"1 change(s) refused; nothing was applied.\"\n  ],\n  \"requiresRestart\": false,\n  \"status\": "
         "\"80040A04\"\n}\n",
         "80040A04 ReadOnly: the property is read-only"},
        {{kUser, "set", "net/Eth0", "2002=1.5"}, 2, "", "0x00002002 takes a 32-bit integer: '1.5'"},
        {{kUser, "set", "net/Eth0", "2009=1"}, 1, "", "net/Eth0 has no property 0x00002009"},
        {{"--user=qel:wrong", "calibrate"}, 1, "", "HTTP 401: the host refused the credentials"},
        {{kUser, "rename", "net/Eth1", "uplink"}, 1, "", "80040A05 AliasConflict"},
        {{kUser, "rename", "net/Eth1", "uplink", "--check-only", "--json"}, 0,
         "{\n  \"alias\": \"uplink\",\n  \"clashesWith\": \"//localhost/net/Eth0\",\n  \"item\": "
         "\"//localhost/net/Eth1\",\n  \"renamed\": false,\n  \"status\": \"0\"\n}\n"},
        {{kUser, "rename", "net/Eth1", "backup"}, 0, "//localhost/net/Eth1 is now 'backup'\n"},
        {{"items", "net", "backup", "--json"}, 0, "[\n  \"//localhost/net/Eth1\"\n]\n"},
        {{kUser, "selftest", "net", "--extended"}, 0,
         "Extended self-test passed.\nRAM: ok\nFlash checksum: ok\nWatchdog: ok\n//localhost/net/Eth0: ok\n"
         "//localhost/net/Eth1: ok\n2 item(s) checked, 0 fault(s).\n"},
        {{kUser, "selftest", "--json"}, 0,
         "{\n  \"detail\": [\n    \"Quick self-test passed.\",\n    \"RAM: ok\",\n    \"Flash checksum: ok\",\n    "
         "\"Watchdog: ok\",\n    \"3 item(s) checked, 0 fault(s).\"\n  ],\n  \"status\": \"0\"\n}\n"},
        {{kUser, "calibrate"}, 0,
         "Self-calibration complete.\nReal-time clock: drift 1.8 ppm, trimmed\nAnalog reference: 2.5001 V, within "
         "tolerance\nTemperature sensor: offset -0.3 K, stored\n"},
        {{"firmware", "status"}, 0, "STATE  PERCENT  RESTART  VERSION\nidle   0        no       2.0.0\n"},
        {{kUser, "firmware", "upload", (dir_ / "image.bin").string()}, 0,
         "Firmware 2.1.0 written (70014 bytes): complete.\nRestart the device to run it: qelsysapi reset\n"},
        {{"firmware", "status", "--json"}, 0,
         "{\n  \"percent\": 100,\n  \"requiresRestart\": true,\n  \"state\": \"awaiting restart\",\n  \"version\": "
         "\"2.1.0\"\n}\n"},
        {{kUser, "reset", "--json"}, 0, "{\n  \"mode\": \"restart\",\n  \"status\": \"0\"\n}\n"},
        {{kUser, "firmware", "upload", (dir_ / "image.bin").string()}, 1, "", "already runs this version; --overwrite"},
        {{kUser, "firmware", "upload", "--json", "--overwrite", (dir_ / "image.bin").string()}, 0,
         "{\n  \"percent\": 100,\n  \"requiresRestart\": true,\n  \"state\": \"awaiting restart\",\n  \"version\": "
         "\"2.1.0\"\n}\n"},
        {{kUser, "firmware", "upload", (dir_ / "missing.bin").string()}, 1, "", "cannot read the image"},
        {{kUser, "firmware", "erase"}, 0, "STATE   PERCENT  RESTART  VERSION\nerased  100      yes      \n"},
        {{kUser, "reset", "--mode", "factory"}, 0, "The device restarted with its factory settings.\n"},
        {{"get", "net/Eth0", "2001"}, 0, "TAG         TYPE    VALUE\n0x00002001  string  10.0.0.2\n"},
        {{kUser, "reset", "--mode", "later"}, 2, "", "--mode is restart or factory"},
        {{"frobnicate"}, 2, "", "no command frobnicate"},
    };
    Walk(cases, [&](const Case& c) { return Client(c.args); });
}

// A change made by `set` reaches a watch that runs meanwhile, as a line and as JSON; Ctrl-C ends a
// watch and withdraws its registration.
TEST_F(ClientCommands, WatchSeesTheChangesOfSet) {
    StartHost();
    // This watcher follows only Eth1 and ends after one event. The JSON watcher follows every item
    // and ends after two. The third runs until it gets a signal.
    const pid_t lines = Spawn({"watch", "net/Eth1", "--count", "1"}, "lines");
    const pid_t json = Spawn({"watch", "--json", "--count", "2"}, "json");
    const pid_t stopped = Spawn({"watch"}, "stopped");
    // Each watcher writes "watching" to stderr once registered. Waiting for all three ensures the
    // sets below come after the registrations, so no change is missed.
    ASSERT_TRUE(Eventually([&] {
        for (const char* name : {"lines.err", "json.err", "stopped.err"})
            if (ReadFile(dir_ / name).find("watching") == std::string::npos) return false;
        return true;
    }, 20s));
    EXPECT_EQ(Client({kUser, "set", "net/Eth0", "2002=1400"}).exit, 0);  // not an item "lines" watches
    EXPECT_EQ(Client({kUser, "set", "net/Eth1", "2002=1300"}).exit, 0);

    // The timestamps have exactly this form, to the second. Replacing them with "T" leaves the
    // rest of each line to compare exactly.
    const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");
    Outcome got = Finish(lines, "lines");
    EXPECT_EQ(got.exit, 0) << got.err;
    EXPECT_EQ(std::regex_replace(got.out, time, "T"), "T  changed  //localhost/net/Eth1\n");
    got = Finish(json, "json");
    EXPECT_EQ(got.exit, 0) << got.err;
    EXPECT_EQ(std::regex_replace(got.out, time, "T"),
              "{\"items\":[\"//localhost/net/Eth0\"],\"reason\":1,\"reasonName\":\"changed\",\"time\":\"T\"}\n"
              "{\"items\":[\"//localhost/net/Eth1\"],\"reason\":1,\"reasonName\":\"changed\",\"time\":\"T\"}\n");

    // SIGINT is what Ctrl-C sends; the watcher must end with status 0 and keep the line it has
    // already printed.
    kill(stopped, SIGINT);
    got = Finish(stopped, "stopped");
    EXPECT_EQ(got.exit, 0) << got.err;
    EXPECT_THAT(got.out, HasSubstr("changed  //localhost/net/Eth1\n"));
    // The host writes its log line just after answering, so the unregistration is polled for
    // rather than read at once.
    EXPECT_TRUE(Eventually([&] {
        const std::string log = ReadFile(dir_ / "host.err");
        return log.find("function=\"UnregisterNotifications\" status=200 hr=0") != std::string::npos;
    }));
}

// A host that answers badly: one canned answer per connection on a loopback port of the test's own.
class BadHost : public ClientRuns {
protected:
    // The port is bound with port 0 and read back with getsockname, which puts the kernel's choice
    // into port_ for Spawn. host_ stays -1, so TearDown stops no host.
    void SetUp() override {
        ClientRuns::SetUp();
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ASSERT_EQ(listen(listener_, 4), 0);
    }
    void TearDown() override {
        close(listener_);
        ClientRuns::TearDown();
    }
    // Runs the client while the host sends `answer` to its first connection, then closes.
    Outcome Answering(const std::string& answer, std::vector<std::string> args) {
        // The thread serves one connection. It reads the request with a single recv of at most
        // 4096 bytes, sends the canned answer and closes the connection.
        std::thread host([&] {
            const int connection = accept(listener_, nullptr, nullptr);
            char request[4096];
            (void)!recv(connection, request, sizeof request, 0);
            (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(connection);
        });
        Outcome got = Client(std::move(args));
        // The join comes after the client has finished, since the thread ends only once the answer
        // is sent.
        host.join();
        return got;
    }
    int listener_ = -1;
};

// The Content-Length is the body's size unless length is given. The first BadHost case declares
// 200 against a 46-byte body, so the connection closes before the declared length.
std::string Http(const std::string& body, const std::string& charset = "utf-8", size_t length = 0) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=" + charset +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(length ? length : body.size()) + "\r\n\r\n" + body;
}

TEST_F(BadHost, NoAnswerBreaksTheClient) {
    const std::string root = "<QelSysAPI_Results hr='0'>";
    std::string many = root + "<URIs>";
    // Together with the root and URIs elements, this makes over 100001 elements, enough to trip
    // the client's element limit.
    for (int i = 0; i < 100001; ++i) many += "<URI/>";
    many += "</URIs></QelSysAPI_Results>";
    // The literal is split after \x9B because a hex escape would otherwise also take the '2'. The
    // bytes C2 9B, one C1 control character in UTF-8, come out as a single '?'.
    const std::string escape = root + "<URIs><URI>//localhost/a\xC2\x9B" "2J</URI></URIs></QelSysAPI_Results>";
    // Each row: the command line, what the client does, and the host's answer last.
    const std::vector<Case> cases = {
        {{"experts"}, 1, "", "no answer from http://127.0.0.1:", Http(root + "</QelSysAPI_Results>", "utf-8", 200)},
        {{"experts"}, 1, "", "not a well-formed XML document", Http("<QelSysAPI_Results hr='0'><SystemExperts>")},
        {{"experts"}, 1, "", "cut: an odd number of UTF-16 bytes", Http(std::string("<\0Q\0", 4) + "x", "utf-16le")},
        {{"experts"}, 1, "", "has no status (hr)", Http("<QelSysAPI_Results/>")},
        {{"experts"}, 1, "", "has no status (hr)", Http("<QelSysAPI_Results hr='-5'/>")},
        {{"firmware", "status"}, 1, "", "lacks a hexadecimal 'percentComplete'",
         Http(root + "<CheckFirmwareResult state='0'/></QelSysAPI_Results>")},
        {{"watch"}, 1, "", "lacks a hexadecimal 'context'", Http(root + "<NotificationContext/></QelSysAPI_Results>")},
        {{"items"}, 1, "", "too many elements", Http(many)},
        // No entity is fetched or expanded.
        {{"items"}, 1, "", "not a well-formed",
         Http(root + "<!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><URIs><URI>&e;</URI></URIs></QelSysAPI_Results>")},
        {{"items"}, 0, "URI\n//localhost/a?2J\n", "", Http(escape)},
        {{"experts"}, 1, "", "HTTP 401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {{"experts"}, 1, "", "80040A07 FirmwareBusy", Http("<QelSysAPI_Results hr='80040A07'/>")},
        {{"experts"}, 1, "", "80041234: an unknown failure", Http("<QelSysAPI_Results hr='80041234'/>")},
    };
    Walk(cases, [&](const Case& c) { return Answering(c.answer, c.args); });
}

// Every command explains itself, without a device to ask.
TEST_F(ClientRuns, EveryCommandHasItsHelp) {
    // No host is started, so each --help must be answered without any connection, with exit 0 and
    // a usage line naming the command.
    for (const char* command : {"discover", "experts", "items", "get", "set", "rename", "watch", "firmware", "selftest",
                                "calibrate", "reset"}) {
        const Outcome got = Client({command, "--help"});
        EXPECT_EQ(got.exit, 0) << command;
        EXPECT_THAT(got.out, testing::StartsWith(std::string("usage: qelsysapi [OPTIONS] ") + command)) << command;
    }
}

// The table in docs/HTTP.md ("Statuses") and the client's are one table.
TEST(ClientStatuses, TheDocumentedTableIsTheClientsTable) {
    std::ifstream doc(QEL_HTTP_DOC);
    std::string line;
    bool inSection = false, inTable = false;
    std::vector<std::string> documented;
    while (std::getline(doc, line)) {
        // Every "## " heading switches the section, so only lines under "## Statuses" are looked
        // at.
        if (line.rfind("## ", 0) == 0) inSection = line == "## Statuses";
        if (!inSection) continue;
        // Rows that start with "| " are collected after the header. The "|---" separator is
        // skipped without ending the table, and any other line ends it.
        if (line == "| hr | name | meaning |") inTable = true;
        else if (inTable && line.rfind("| ", 0) == 0) documented.push_back(line);
        else if (inTable && line.rfind("|---", 0) != 0) inTable = false;
    }
    std::vector<std::string> coded;
    for (const qel::client::StatusInfo& status : qel::client::KnownStatuses()) {
        char hex[16];
        // "%X" prints the code in upper-case hexadecimal without leading zeros. Converting it to
        // uint32_t first makes a negative code print as its 32-bit pattern, with no sign.
        std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(status.code));
        coded.push_back(std::string("| ") + hex + " | " + status.name + " | " + status.meaning + " |");
    }
    // The two vectors are compared whole, so the documented rows must match the client's table in
    // order as well as in text.
    EXPECT_EQ(documented, coded);
}

}  // namespace
