// What only the simulated device decides, as a framework client sees it:
// which items a locator selects, the integer getters, the state file's crash
// safety, and the firmware token flow. The rest of the device is exercised
// through the plug-in's own tests.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ComPtr.h"
#include "api/Framework.h"
#include "foundation/Status.h"
#include "framework/SimControl.h"

namespace qel::sim::test {
namespace {

using api::ComPtr;

// Takes ownership of s: it copies exactly SysStringLen(s) characters and then frees s, so each
// string a call hands out is freed once. A null s is read from an empty literal.
std::wstring Take(api::SysString s) {
    std::wstring text(s ? s : L"", api::SysStringLen(s));
    api::SysStringFree(s);
    return text;
}

// Clock's URI is not of the form expert/name: only the URI itself names it.
constexpr std::string_view kItems = R"("items": [
  {"expert": "qelsyscfg", "name": "System", "uri": "//localhost/qelsyscfg/System", "alias": "sys",
   "properties": [{"tag": "0x0103D000", "type": 6, "value": "qx-lab", "requiresRestart": true},
                  {"tag": "0x01042000", "type": 6, "value": "Cabinet 3"},
                  {"tag": "0x01050000", "type": 1, "value": -5}, {"tag": "0x01051000", "type": 2, "value": 7}]},
  {"expert": "network", "name": "Ethernet0", "uri": "//localhost/network/Ethernet0", "alias": "eth0"},
  {"expert": "network", "name": "Ethernet1", "uri": "//localhost/network/Ethernet1", "alias": "eth1"},
  {"expert": "storage", "name": "Clock", "uri": "//localhost/storage/rtc/Clock"}])";

/// A device in a shared data directory of the test's own.
class SimDevice : public ::testing::Test {
protected:
    // Each test gets a fresh directory from mkdtemp, which the framework finds through
    // QELSHAREDDIR. The live-object count is taken before any framework exists.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelsim-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        shared_ = pattern;
        setenv("QELSHAREDDIR", shared_.c_str(), 1);
        liveBefore_ = qelsysSimLiveObjects();
    }
    // The framework is released before the count is compared, so a leaked or doubly released
    // framework object shows up as a mismatch.
    void TearDown() override {
        framework_.Reset();
        EXPECT_EQ(qelsysSimLiveObjects(), liveBefore_) << "a framework object was not released exactly once";
        unsetenv("QELSHAREDDIR");
        std::filesystem::remove_all(shared_);
    }

    /// Writes the model: three experts, kItems, then `more` (JSON members), and starts a framework on it.
    int32_t Start(std::string_view more = "") {
        // An earlier framework is released before its model file is rewritten under it.
        framework_.Reset();
        std::filesystem::create_directories(shared_ / "sim");
        std::ofstream model(shared_ / "sim" / "device.json");
        model << R"({"experts": [)";
        // Every expert gets the same placeholder display name, version and product id; only the
        // first is written without a leading comma.
        for (const char* name : {"qelsyscfg", "network", "storage"})
            model << (name == std::string_view("qelsyscfg") ? "" : ", ") << R"({"programmaticName": ")" << name
                  << R"(", "displayName": "D", "version": "1", "productId": "{2A4C6E80-1B3D-4F57-9A0C-5E7F91B3D5F7}"})";
        // Extra members such as faults or firmware follow the items, with a comma added only when
        // some are given.
        model << "], " << kItems << (more.empty() ? "" : ", ") << more << "}";
        model.close();
        // Returns the framework's status; the tests require 0 before using it.
        return qelsysInstantiateFramework(framework_.Out());
    }

    std::filesystem::path shared_;
    int32_t liveBefore_ = 0;
    ComPtr<api::IkrSysFramework> framework_;
};

const std::wstring kSystem = L"//localhost/qelsyscfg/System", kEth0 = L"//localhost/network/Ethernet0",
                   kEth1 = L"//localhost/network/Ethernet1", kClock = L"//localhost/storage/rtc/Clock";

// The plug-in's tests show the lists it builds from a form (an expert, names
// and aliases, an unknown expert); these are the locators only a framework
// client can write.
TEST_F(SimDevice, LocatorsSelectByExpertNameAliasOrOwnUri) {
    ASSERT_EQ(Start(), 0);
    using List = std::vector<std::wstring>;
    // A search that matches nothing returns 1. GetPropertiesOfItem also refuses, with kMany, when
    // more than one item matches.
    const int32_t kMany = kStatusAmbiguousItem, kNone = kStatusNoSuchItem, kBad = fnd::kStatusBadLocator;
    struct {
        const wchar_t* locator;
        int32_t searchStatus;  // SearchForItemNames
        List uris;
        int32_t oneStatus;  // GetPropertiesOfItem, which needs exactly one item
    } cases[] = {
        {L"//localhost/", 0, {kSystem, kEth0, kEth1, kClock}, kMany},
        {L"//localhost/storage,qelsyscfg", 0, {kSystem, kClock}, kMany},
        {L"//localhost//sys", 0, {kSystem}, 0},
        {L"//localhost/network,storage/Clock,eth0", 0, {kEth0, kClock}, kMany},
        {L"//localhost/storage/rtc/Clock", 0, {kClock}, 0},
        {L"//localhost/qelsyscfg/SYS", 1, {}, kNone},
        {L"//localhost/network/Clock", 1, {}, kNone},
        {L"//localhost/qelsyscfg/System/x", kBad, {}, kBad},
        {L"//otherhost/network", kBad, {}, kBad},
        {L"//localhostess", kBad, {}, kBad},
        {nullptr, fnd::kStatusPointer, {}, fnd::kStatusPointer},
    };
    // Items come back in model order, not locator order. An empty expert part selects by alias,
    // and a full URI such as Clock's selects that item alone. Names match case-sensitively, so SYS
    // finds nothing. A further path part, another host, or a host run on without a slash make a
    // bad locator.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator ? c.locator : L"(null)");
        ComPtr<api::IkrSysEnumUris> uris;
        EXPECT_EQ(framework_->SearchForItemNames(c.locator, uris.Out()), c.searchStatus);
        List found;
        // uris stays null when the search fails, so the loop is skipped; otherwise it collects
        // URIs until Next returns a nonzero status.
        for (api::SysString uri = nullptr; uris && uris->Next(1, &uri, nullptr) == 0;) found.push_back(Take(uri));
        EXPECT_EQ(found, c.uris);
        ComPtr<api::IkrSysPropertyBag> bag;
        EXPECT_EQ(framework_->GetPropertiesOfItem(c.locator, bag.Out()), c.oneStatus);
        // A bag is handed out exactly when the call succeeds.
        EXPECT_EQ(bool(bag), c.oneStatus == 0);
    }
}

// System declares the first tag as type 1 and the second as type 2. Each getter answers only its
// own type. The other getter, and any unknown tag, fail and set the output to 0, and the starting
// value 99 proves that 0 was written.
TEST_F(SimDevice, EachIntegerGetterAnswersOnlyItsOwnType) {
    ASSERT_EQ(Start(), 0);
    ComPtr<api::IkrSysPropertyBag> bag;
    ASSERT_EQ(framework_->GetPropertiesOfItem(kSystem.c_str(), bag.Out()), 0);
    struct {
        api::PropertyTag tag;
        int32_t status1, value1, status2, value2;
    } cases[] = {
        {0x01050000, 0, -5, kStatusTypeMismatch, 0},
        {0x01051000, kStatusTypeMismatch, 0, 0, 7},
        {0x0DEAD000, kStatusNoSuchProperty, 0, kStatusNoSuchProperty, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        int32_t value1 = 99, value2 = 99;
        EXPECT_EQ(bag->GetInteger1(c.tag, &value1), c.status1);
        EXPECT_EQ(value1, c.value1);
        EXPECT_EQ(bag->GetInteger2(c.tag, &value2), c.status2);
        EXPECT_EQ(value2, c.value2);
    }
}

/// System's host name and location, and ", uplink" when that alias names it.
std::wstring Observe(api::IkrSysFramework* framework) {
    ComPtr<api::IkrSysPropertyBag> bag, renamed;
    if (framework->GetPropertiesOfItem(kSystem.c_str(), bag.Out()) != 0) return L"(no item)";
    api::SysString host = nullptr, location = nullptr;
    bag->GetString(0x0103D000, &host);
    bag->GetString(0x01042000, &location);
    // renamed only serves to test whether the alias 'uplink' resolves to an item.
    bool uplink = framework->GetPropertiesOfItem(L"//localhost/qelsyscfg/uplink", renamed.Out()) == 0;
    return Take(host) + L", " + Take(location) + (uplink ? L", uplink" : L"");
}

// Wraps entries E as {"format": F, "items": [E]}, with F defaulting to 1.
std::string Saved(std::string_view entries, std::string_view format = "1") {
    return std::string(R"({"format": )").append(format).append(R"(, "items": [)").append(entries) + "]}";
}

// A failed save must leave the old file byte for byte and the running values unchanged. A file
// that fails to parse anywhere is ignored whole, giving factory values. An entry that parses but
// no longer fits the model is dropped alone.
TEST_F(SimDevice, StateFileIsReplacedWholeAndRestoredOnlyWhole) {
    const std::string kEntry = R"({"uri": "//localhost/qelsyscfg/System", "alias": "uplink",)"
                               R"( "properties": [{"tag": "0x01042000", "value": "Hall 2"}]})",
                      kOpen = kEntry.substr(0, kEntry.size() - 2);  // its last property open
    const std::wstring kFactory = L"qx-lab, Cabinet 3", kRestored = L"qx-lab, Hall 2, uplink";
    // kCrash is the status the injected SaveState fault returns, and kDiskFull the one a write
    // past the file size limit yields.
    const int32_t kCrash = fnd::Status(0x8007001Du), kDiskFull = fnd::kStatusFail;
    const char* const kCrashOnSave = R"("faults": [{"operation": "SaveState", "status": "0x8007001D"}])";
    struct {
        const char* what;
        std::string state;    // the state file before the framework starts
        const wchar_t* host;  // persisted as System's new host name, if any
        int32_t status;       // kCrash and kDiskFull are the trouble the save meets
        std::wstring after;   // as the framework and then a new one show it
    } cases[] = {
        {"a change is saved beside earlier ones", Saved(kEntry), L"qx-north", 0, L"qx-north, Hall 2, uplink"},
        {"a crash mid-write", Saved(kEntry), L"lost", kCrash, kRestored},
        {"a failed write", Saved(kEntry), L"lost", kDiskFull, kRestored},
        {"a truncated file", Saved(kEntry).substr(0, 60), nullptr, 0, kFactory},
        {"another format", Saved(kEntry, "2"), nullptr, 0, kFactory},
        {"an entry without its alias after a good one", Saved(kEntry + R"(, {"uri": "//x", "properties": []})"),
         nullptr, 0, kFactory},
        {"a property without a value after a good one", Saved(kOpen + R"(, {"tag": "0x0103D000"}]})"), nullptr, 0,
         kFactory},
        {"a value whose type changed is dropped", Saved(kOpen + R"(, {"tag": "0x0103D000", "value": 5}]})"),
         nullptr, 0, kRestored},
        {"an item the model lost is dropped", Saved(kEntry + R"(, {"uri": "//x", "alias": "", "properties": []})"),
         nullptr, 0, kRestored},
    };
    const auto stateFile = shared_ / "sim" / "device.state.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(shared_ / "sim");
        std::filesystem::create_directories(shared_ / "sim");
        std::ofstream(stateFile) << c.state;
        // Only the crash case configures the fault in the model.
        ASSERT_EQ(Start(c.status == kCrash ? kCrashOnSave : ""), 0);
        if (c.host) {
            ComPtr<api::IkrSysPropertyBag> change;
            ASSERT_EQ(framework_->CreatePropertyBag(change.Out()), 0);
            change->SetString(0x01000000, kSystem.c_str());
            change->SetString(0x0103D000, c.host);
            // A file that may not grow is what a full disk looks like to the
            // writer: its write fails with EFBIG instead of a signal.
            rlimit saved{};
            getrlimit(RLIMIT_FSIZE, &saved);
            // A 16-byte soft limit on file size, keeping the hard limit so that the saved limits
            // can be restored.
            rlimit full{16, saved.rlim_max};
            std::signal(SIGXFSZ, SIG_IGN);
            if (c.status == kDiskFull) setrlimit(RLIMIT_FSIZE, &full);
            uint32_t restart = 9;
            api::SysString detail = nullptr;
            EXPECT_EQ(framework_->PersistChanges(change.Get(), 0, &restart, &detail), c.status);
            // Restored at once, before the checks below and the next case write or read any files.
            setrlimit(RLIMIT_FSIZE, &saved);
            // 1 after a saved change and 0 when nothing was applied; starting from 9 shows that
            // the call wrote it.
            EXPECT_EQ(restart, c.status == 0 ? 1u : 0u);
            const std::wstring text = Take(detail);
            if (c.status != 0) {
                EXPECT_EQ(text, L"Changes not applied: the device could not store its state.");
                // On failure the state file must still hold exactly what the case wrote.
                std::ifstream in(stateFile, std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.state);
            }
        }
        EXPECT_EQ(Observe(framework_.Get()), c.after);
        // A second framework reads the state file afresh. This shows that what survived was
        // stored, not merely held by the first framework.
        ComPtr<api::IkrSysFramework> fresh;
        ASSERT_EQ(qelsysInstantiateFramework(fresh.Out()), 0);
        EXPECT_EQ(Observe(fresh.Get()), c.after);
        // Only a crash leaves its torn temporary file behind, which nobody reads.
        int temporary = 0;
        // Counts names beginning '.device.state.json.', the writer's temporary files; a successful
        // or failed write leaves none.
        for (const auto& entry : std::filesystem::directory_iterator(shared_ / "sim"))
            temporary += entry.path().filename().string().rfind(".device.state.json.", 0) == 0;
        EXPECT_EQ(temporary, c.status == kCrash ? 1 : 0);
    }
}

// Steps are walked in order on one device. A token refused before any change
// began, and an uploaded image taken, are shown by the plug-in's tests.
TEST_F(SimDevice, FirmwareTokenFlowFromBeginToRestart) {
    // One millisecond per percent makes a whole write take about 100 ms.
    ASSERT_EQ(Start(R"("firmware": {"version": "5.0.0", "millisecondsPerPercent": 1})"), 0);
    const wchar_t* const kHere = L"//localhost";
    ComPtr<api::IkrSysFirmware> firmware;
    ComPtr<api::IkrSysDiagnostics> diagnostics;
    ASSERT_EQ(framework_->QueryInterface(api::kIID_IkrSysFirmware, firmware.OutVoid()), 0);
    ASSERT_EQ(firmware->QueryInterface(api::kIID_IkrSysDiagnostics, diagnostics.OutVoid()), 0);
    std::wstring current, earlier;
    // Each begin must issue a new token. The previous token moves to earlier so that a later step
    // can show it is refused.
    auto begin = [&](const wchar_t* running) {
        api::SysString detail = nullptr;
        int32_t status = firmware->BeginFirmwareChange(kHere, 1, 4096, &detail);
        std::wstring answer = Take(detail);
        std::wsmatch issued;
        EXPECT_TRUE(std::regex_match(answer, issued,
                                     std::wregex(L"Firmware change prepared\\.\nRequestToken: (FWT-[0-9A-F]{16})\n"
                                                 L"Image length: 4096 bytes\nApplication tasks stopped: yes\n"
                                                 L"Running version: " + std::wstring(running))))
            << testing::PrintToString(answer);
        // Two groups mean the regex matched: the whole answer and the token.
        if (issued.size() == 2) {
            EXPECT_NE(issued[1].str(), current);
            earlier = std::exchange(current, issued[1].str());
        }
        return status;
    };
    auto version = [&](const std::wstring& token, uint32_t overwrite, const wchar_t* text) {
        return firmware->UpdateFirmwareVersion(kHere, token.c_str(), overwrite, text);
    };
    auto restart = [&] { return diagnostics->Reset(kHere, kResetRestart); };
    // Progress only goes forward, and asks for a restart only once it ends.
    auto wait = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // state starts at 2, so the first poll always happens. Polling repeats every 2 ms while
        // the state is 2 or 3, for at most 60 s. last carries the previous percent for the check
        // that progress never falls.
        for (uint32_t state = 2, percent = 0, last = 0, restart = 0;
             (state == 2 || state == 3) && std::chrono::steady_clock::now() < deadline; last = percent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            api::SysString version = nullptr;
            EXPECT_EQ(firmware->CheckFirmwareStatus(kHere, &state, &percent, &restart, &version), 0);
            api::SysStringFree(version);
            EXPECT_GE(percent, last);
            EXPECT_EQ(restart, state == 2 || state == 3 ? 0u : 1u);
        }
        // Returns success so that the step's expected status 0 passes; any failures show through
        // the checks inside.
        return fnd::kStatusOk;
    };
    const int32_t kBadToken = kStatusBadToken;
    struct {
        const char* what;
        std::function<int32_t()> step;
        int32_t status;
        const wchar_t* after;  // "state percent restart version"; null while the change may still run
    } steps[] = {
        {"begin", [&] { return begin(L"5.0.0"); }, 0, L"1 0 0 5.0.0"},
        {"begin again", [&] { return begin(L"5.0.0"); }, 0, L"1 0 0 5.0.0"},
        {"the earlier token", [&] { return version(earlier, 1, L"5.1.0"); }, kBadToken, L"1 0 0 5.0.0"},
        {"the running version", [&] { return version(current, 0, L"5.0.0"); }, 1, L"1 0 0 5.0.0"},
        {"another version, same token", [&] { return version(current, 0, L"5.1.0"); }, 0, nullptr},
        {"writing ends", wait, 0, L"4 100 1 5.1.0"},
        {"restart activates it", restart, 0, L"0 0 0 5.1.0"},
        {"begin after the restart", [&] { return begin(L"5.1.0"); }, 0, L"1 0 0 5.1.0"},
        {"the running version, overwriting", [&] { return version(current, 1, L"5.1.0"); }, 0, nullptr},
        {"writing it ends", wait, 0, L"4 100 1 5.1.0"},
        {"begin before the restart", [&] { return begin(L"5.1.0"); }, 0, L"1 0 0 5.1.0"},
        {"erase", [&] { return firmware->EraseFirmware(kHere, current.c_str()); }, 0, nullptr},
        {"erasing ends", wait, 0, L"5 100 1 "},
        {"an erased device stays erased", restart, 0, L"5 0 1 "},
    };
    // The steps build on each other because each begin replaces current. After writing, the device
    // reports state 4 at 100 percent and asks for a restart, which makes 5.1.0 run with state 0.
    // Sending the running version without overwrite gives status 1 and starts nothing. An erase
    // ends in state 5 with an empty version, and a restart keeps that.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.step(), s.status);
        if (s.after) {
            // The nines show whether the call wrote each output.
            uint32_t state = 9, percent = 9, restart = 9;
            api::SysString version = nullptr;
            EXPECT_EQ(firmware->CheckFirmwareStatus(kHere, &state, &percent, &restart, &version), 0);
            EXPECT_EQ(std::to_wstring(state) + L" " + std::to_wstring(percent) + L" " + std::to_wstring(restart) +
                          L" " + Take(version),
                      s.after);
        }
    }
}

}  // namespace
}  // namespace qel::sim::test
