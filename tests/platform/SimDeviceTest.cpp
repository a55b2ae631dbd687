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
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/Framework.h"
#include "foundation/Status.h"
#include "framework/SimControl.h"

namespace qel::sim::test {
namespace {

/// Holds one interface reference and releases it.
template <typename I>
struct Ref {
    Ref() = default;
    Ref(const Ref&) = delete;
    ~Ref() { Reset(); }
    I** Out() { return Reset(), &p; }
    I* operator->() const { return p; }
    void Reset() {
        if (I* old = std::exchange(p, nullptr)) old->Release();
    }
    I* p = nullptr;
};

std::wstring Take(api::SysString s) {
    std::wstring text(s ? s : L"", api::SysStringLen(s));
    api::SysStringFree(s);
    return text;
}

// Clock's URI is not of the form expert/name: only the URI itself names it.
constexpr std::string_view kItems = R"("items": [
  {"expert": "controller", "name": "System", "uri": "//localhost/controller/System", "alias": "sys",
   "properties": [{"tag": "0x01007000", "type": 6, "value": "qx-lab", "requiresRestart": true},
                  {"tag": "0x01042000", "type": 6, "value": "Cabinet 3"},
                  {"tag": "0x01050000", "type": 1, "value": -5}, {"tag": "0x01051000", "type": 2, "value": 7}]},
  {"expert": "network", "name": "Ethernet0", "uri": "//localhost/network/Ethernet0", "alias": "eth0"},
  {"expert": "network", "name": "Ethernet1", "uri": "//localhost/network/Ethernet1", "alias": "eth1"},
  {"expert": "storage", "name": "Clock", "uri": "//localhost/storage/rtc/Clock"}])";

/// A device in a shared data directory of the test's own.
class SimDevice : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelsim-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        shared_ = pattern;
        setenv("QELSHAREDDIR", shared_.c_str(), 1);
        liveBefore_ = qelsysSimLiveObjects();
    }
    void TearDown() override {
        framework_.Reset();
        EXPECT_EQ(qelsysSimLiveObjects(), liveBefore_) << "a framework object was not released exactly once";
        unsetenv("QELSHAREDDIR");
        std::filesystem::remove_all(shared_);
    }

    /// Writes the model: three experts, `items`, then `more` (JSON members).
    void WriteModel(std::string_view more = "", std::string_view items = kItems) {
        std::filesystem::create_directories(shared_ / "sim");
        const char* experts[] = {"controller", "network", "storage"};
        std::ofstream model(shared_ / "sim" / "device.json");
        model << R"({"experts": [)";
        for (const char* name : experts)
            model << (name == experts[0] ? "" : ", ") << R"({"programmaticName": ")" << name
                  << R"(", "displayName": "D", "version": "1", "productId": "{2A4C6E80-1B3D-4F57-9A0C-5E7F91B3D5F7}"})";
        model << "], " << items << (more.empty() ? "" : ", ") << more << "}";
    }
    void Start(std::string_view more = "") {
        WriteModel(more);
        ASSERT_EQ(qelsysInstantiateFramework(framework_.Out()), 0);
    }

    std::filesystem::path shared_;
    int32_t liveBefore_ = 0;
    Ref<api::IkrSysFramework> framework_;
};

const std::wstring kSystem = L"//localhost/controller/System", kEth0 = L"//localhost/network/Ethernet0",
                   kEth1 = L"//localhost/network/Ethernet1", kClock = L"//localhost/storage/rtc/Clock";

class SimLocator : public SimDevice {};

TEST_F(SimLocator, SelectsByExpertNameAliasOrOwnUri) {
    ASSERT_NO_FATAL_FAILURE(Start());
    using List = std::vector<std::wstring>;
    const int32_t kMany = kStatusAmbiguousItem, kNone = kStatusNoSuchItem, kBad = fnd::kStatusBadLocator;
    struct {
        const wchar_t* locator;
        int32_t searchStatus;  // SearchForItemNames
        List uris;
        int32_t oneStatus;  // GetPropertiesOfItem, which needs exactly one item
    } cases[] = {
        {L"//localhost", 0, {kSystem, kEth0, kEth1, kClock}, kMany},
        {L"//localhost/", 0, {kSystem, kEth0, kEth1, kClock}, kMany},
        {L"//localhost/network", 0, {kEth0, kEth1}, kMany},
        {L"//localhost/storage,controller", 0, {kSystem, kClock}, kMany},
        {L"//localhost/storage", 0, {kClock}, 0},
        {L"//localhost/network/Ethernet1,Ethernet0", 0, {kEth0, kEth1}, kMany},
        {L"//localhost/network/eth1", 0, {kEth1}, 0},
        {L"//localhost//sys", 0, {kSystem}, 0},
        {L"//localhost/network,storage/Clock,eth0", 0, {kEth0, kClock}, kMany},
        {L"//localhost/storage/rtc/Clock", 0, {kClock}, 0},
        {L"//localhost/controller/SYS", 1, {}, kNone},
        {L"//localhost/network/Clock", 1, {}, kNone},
        {L"//localhost/nothing", 1, {}, kNone},
        {L"//localhost/controller/System/x", kBad, {}, kBad},
        {L"//otherhost/network", kBad, {}, kBad},
        {L"//localhostess", kBad, {}, kBad},
        {nullptr, fnd::kStatusPointer, {}, fnd::kStatusPointer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locator ? c.locator : L"(null)");
        Ref<api::IkrSysEnumUris> uris;
        EXPECT_EQ(framework_->SearchForItemNames(c.locator, uris.Out()), c.searchStatus);
        List found;
        for (api::SysString uri = nullptr; uris.p && uris->Next(1, &uri, nullptr) == 0;) found.push_back(Take(uri));
        EXPECT_EQ(found, c.uris);
        Ref<api::IkrSysPropertyBag> bag;
        EXPECT_EQ(framework_->GetPropertiesOfItem(c.locator, bag.Out()), c.oneStatus);
        EXPECT_EQ(bag.p != nullptr, c.oneStatus == 0);
    }
}

class SimItems : public SimDevice {};

TEST_F(SimItems, EachIntegerGetterAnswersOnlyItsOwnType) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Ref<api::IkrSysPropertyBag> bag;
    ASSERT_EQ(framework_->GetPropertiesOfItem(L"//localhost/controller/System", bag.Out()), 0);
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

enum Trouble { kNoTrouble, kCrashMidWrite, kDiskFull };

const std::string kEntry = R"({"uri": "//localhost/controller/System", "alias": "uplink",)"
                           R"( "properties": [{"tag": "0x01042000", "value": "Hall 2"}]})";

std::string Saved(std::string_view entries, std::string_view format = "1") {
    return std::string(R"({"format": )").append(format).append(R"(, "items": [)").append(entries) + "]}";
}

/// System's host name and location, and ", uplink" when that alias names it.
std::wstring Observe(api::IkrSysFramework* framework) {
    Ref<api::IkrSysPropertyBag> bag, renamed;
    if (framework->GetPropertiesOfItem(kSystem.c_str(), bag.Out()) != 0) return L"(no item)";
    api::SysString host = nullptr, location = nullptr;
    bag->GetString(0x01007000, &host);
    bag->GetString(0x01042000, &location);
    bool uplink = framework->GetPropertiesOfItem(L"//localhost/controller/uplink", renamed.Out()) == 0;
    return Take(host) + L", " + Take(location) + (uplink ? L", uplink" : L"");
}

class SimStateFile : public SimDevice {};

TEST_F(SimStateFile, OnlyWholeStatesWrittenByTheDeviceAreRestored) {
    const std::wstring kFactory = L"qx-lab, Cabinet 3", kRestored = L"qx-lab, Hall 2, uplink";
    const std::string kWithout = kEntry.substr(0, kEntry.size() - 2);  // its last property open
    struct {
        const char* what;
        std::optional<std::string> state;  // the state file before the framework starts
        Trouble trouble;
        const wchar_t* host;  // persisted as System's new host name, if any
        int32_t status;
        std::wstring after;  // as the framework and then a new one show it
    } cases[] = {
        {"a change is saved beside earlier ones", Saved(kEntry), kNoTrouble, L"qx-north", 0,
         L"qx-north, Hall 2, uplink"},
        {"a change saved in factory state", std::nullopt, kNoTrouble, L"qx-north", 0, L"qx-north, Cabinet 3"},
        {"a crash mid-write", Saved(kEntry), kCrashMidWrite, L"lost", fnd::Status(0x8007001Du), kRestored},
        {"a failed write", Saved(kEntry), kDiskFull, L"lost", fnd::kStatusFail, kRestored},
        {"an empty file", "", kNoTrouble, nullptr, 0, kFactory},
        {"a truncated file", Saved(kEntry).substr(0, 60), kNoTrouble, nullptr, 0, kFactory},
        {"another format", Saved(kEntry, "2"), kNoTrouble, nullptr, 0, kFactory},
        {"the format as text", Saved(kEntry, "\"1\""), kNoTrouble, nullptr, 0, kFactory},
        {"an entry that is no object", Saved(kEntry + ", 3"), kNoTrouble, nullptr, 0, kFactory},
        {"an entry without its alias",
         Saved(R"({"uri": "//localhost/controller/System", "properties": []}, )" + kEntry), kNoTrouble, nullptr, 0,
         kFactory},
        {"a property without a value", Saved(kWithout + R"(, {"tag": "0x01007000"}]})"), kNoTrouble, nullptr, 0,
         kFactory},
        {"a value whose type changed is dropped", Saved(kWithout + R"(, {"tag": "0x01007000", "value": 5}]})"),
         kNoTrouble, nullptr, 0, kRestored},
        {"an item the model lost is dropped",
         Saved(R"({"uri": "//localhost/gone/X", "alias": "", "properties": []}, )" + kEntry), kNoTrouble, nullptr,
         0, kRestored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(shared_ / "sim");
        WriteModel(c.trouble == kCrashMidWrite ? R"("faults": [{"operation": "SaveState", "status": "0x8007001D"}])"
                                               : "");
        if (c.state) std::ofstream(shared_ / "sim" / "device.state.json") << *c.state;
        EXPECT_EQ(qelsysInstantiateFramework(framework_.Out()), 0);
        if (!framework_.p) continue;
        if (c.host) {
            Ref<api::IkrSysPropertyBag> change;
            ASSERT_EQ(framework_->CreatePropertyBag(change.Out()), 0);
            change->SetString(0x01000000, kSystem.c_str());
            change->SetString(0x01007000, c.host);
            // A file that may not grow is what a full disk looks like to the
            // writer: its write fails with EFBIG instead of a signal.
            rlimit saved{};
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit full{16, saved.rlim_max};
            std::signal(SIGXFSZ, SIG_IGN);
            if (c.trouble == kDiskFull) setrlimit(RLIMIT_FSIZE, &full);
            uint32_t restart = 9;
            api::SysString detail = nullptr;
            EXPECT_EQ(framework_->PersistChanges(change.p, 0, &restart, &detail), c.status);
            setrlimit(RLIMIT_FSIZE, &saved);
            EXPECT_EQ(restart, c.status == 0 ? 1u : 0u);
            std::wstring text = Take(detail);
            if (c.status != 0) {
                EXPECT_EQ(text, L"Changes not applied: the device could not store its state.");
                std::ifstream in(shared_ / "sim" / "device.state.json", std::ios::binary);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.state);
            }
        }
        EXPECT_EQ(Observe(framework_.p), c.after);
        Ref<api::IkrSysFramework> fresh;
        ASSERT_EQ(qelsysInstantiateFramework(fresh.Out()), 0);
        EXPECT_EQ(Observe(fresh.p), c.after);
        // Only a crash leaves its torn temporary file behind, which nobody reads.
        int temporary = 0;
        for (const auto& entry : std::filesystem::directory_iterator(shared_ / "sim"))
            temporary += entry.path().filename().string().rfind(".device.state.json.", 0) == 0;
        EXPECT_EQ(temporary, c.trouble == kCrashMidWrite ? 1 : 0);
    }
}

/// An uploaded image as the service hands it over.
struct Image final : api::IkrSysBinaryImage {
    int32_t QueryInterface(const api::Guid&, void** out) override { return *out = nullptr, fnd::kStatusNoInterface; }
    uint32_t AddRef() override { return 2; }
    uint32_t Release() override { return 1; }
    int32_t GetSize(uint32_t* size) override { return *size = static_cast<uint32_t>(bytes.size()), 0; }
    int32_t GetData(const uint8_t** data) override { return *data = reinterpret_cast<const uint8_t*>(bytes.data()), 0; }
    std::string bytes;
};

using Shown = std::tuple<uint32_t, uint32_t, uint32_t, std::wstring>;  // state, percent, restart, version

class SimFirmware : public SimDevice {};

TEST_F(SimFirmware, TokenFlowFromBeginToRestart) {
    const wchar_t* const kHere = L"//localhost";
    Ref<api::IkrSysFirmware> firmware;
    Ref<api::IkrSysDiagnostics> diagnostics;
    std::wstring current, earlier;
    auto shown = [&] {
        Shown now;
        api::SysString version = nullptr;
        auto& [state, percent, restart, text] = now;
        EXPECT_EQ(firmware->CheckFirmwareStatus(kHere, &state, &percent, &restart, &version), 0);
        text = Take(version);
        return now;
    };
    // A new device, each percent taking `pace` ms; the old one ends with its last reference.
    auto device = [&](const char* pace) {
        firmware.Reset();
        diagnostics.Reset();
        framework_.Reset();
        EXPECT_EQ(qelsysSimLiveObjects(), liveBefore_);
        WriteModel(std::string(R"("firmware": {"version": "5.0.0", "millisecondsPerPercent": )") + pace + "}");
        EXPECT_EQ(qelsysInstantiateFramework(framework_.Out()), 0);
        if (framework_.p)
            framework_->QueryInterface(api::kIID_IkrSysFirmware, reinterpret_cast<void**>(firmware.Out()));
        if (firmware.p)
            firmware->QueryInterface(api::kIID_IkrSysDiagnostics, reinterpret_cast<void**>(diagnostics.Out()));
        return fnd::kStatusOk;
    };
    auto begin = [&](uint32_t length, const wchar_t* running) {
        api::SysString detail = nullptr;
        int32_t status = firmware->BeginFirmwareChange(kHere, 1, length, &detail);
        std::wstring answer = Take(detail);
        std::wsmatch issued;
        EXPECT_TRUE(std::regex_match(
            answer, issued,
            std::wregex(status ? L"Firmware change refused: a change is still in progress \\(0% complete\\)\\."
                               : L"Firmware change prepared\\.\nRequestToken: (FWT-[0-9A-F]{16})\nImage length: " +
                                     std::to_wstring(length) + L" bytes\nApplication tasks stopped: yes\n" +
                                     L"Running version: " + running)))
            << testing::PrintToString(answer);
        if (issued.size() == 2) {
            EXPECT_NE(issued[1].str(), current);
            earlier = std::exchange(current, issued[1].str());
        }
        return status;
    };
    auto version = [&](const std::wstring& token, uint32_t overwrite, const wchar_t* text) {
        return firmware->UpdateFirmwareVersion(kHere, token.c_str(), overwrite, text);
    };
    auto image = [&](const char* bytes) {
        Image upload;
        upload.bytes = bytes;
        return firmware->UpdateFirmwareImage(kHere, current.c_str(), 0, L"upload.bin", &upload);
    };
    auto erase = [&](const std::wstring& token) { return firmware->EraseFirmware(kHere, token.c_str()); };
    auto restart = [&] { return diagnostics->Reset(kHere, kResetRestart); };
    // Progress only goes forward, and asks for no restart before it ends.
    auto wait = [&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (Shown now = shown(), last = now;
             (std::get<0>(now) == 2 || std::get<0>(now) == 3) && std::chrono::steady_clock::now() < deadline;
             last = now, now = shown()) {
            EXPECT_GE(std::get<1>(now), std::get<1>(last));
            EXPECT_EQ(std::get<2>(now), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return fnd::kStatusOk;
    };
    const int32_t kBadToken = kStatusBadToken, kBusy = kStatusFirmwareBusy;
    struct {
        const char* what;
        std::function<int32_t()> step;
        int32_t status;
        std::optional<Shown> after;  // not while a fast change may still run
    } steps[] = {
        {"a slow device", [&] { return device("60000"); }, 0, Shown{0, 0, 0, L"5.0.0"}},
        {"begin issues a token", [&] { return begin(4096, L"5.0.0"); }, 0, Shown{1, 0, 0, L"5.0.0"}},
        {"the running version, overwriting", [&] { return version(current, 1, L"5.0.0"); }, 0,
         Shown{2, 0, 0, L"5.0.0"}},
        {"begin while writing", [&] { return begin(0, L""); }, kBusy, Shown{2, 0, 0, L"5.0.0"}},
        {"restart while writing", restart, kBusy, Shown{2, 0, 0, L"5.0.0"}},
        {"a fast device", [&] { return device("1"); }, 0, Shown{0, 0, 0, L"5.0.0"}},
        {"a token before any begin", [&] { return version(current, 1, L"5.1.0"); }, kBadToken,
         Shown{0, 0, 0, L"5.0.0"}},
        {"begin", [&] { return begin(0, L"5.0.0"); }, 0, Shown{1, 0, 0, L"5.0.0"}},
        {"begin again", [&] { return begin(0, L"5.0.0"); }, 0, Shown{1, 0, 0, L"5.0.0"}},
        {"the earlier token", [&] { return version(earlier, 1, L"5.1.0"); }, kBadToken, Shown{1, 0, 0, L"5.0.0"}},
        {"a forged token", [&] { return erase(L"FWT-0000000000000000"); }, kBadToken, Shown{1, 0, 0, L"5.0.0"}},
        {"the running version", [&] { return version(current, 0, L"5.0.0"); }, 1, Shown{1, 0, 0, L"5.0.0"}},
        {"another version, same token", [&] { return version(current, 0, L"5.1.0"); }, 0, std::nullopt},
        {"the spent token", [&] { return erase(current); }, kBadToken, std::nullopt},
        {"writing ends", wait, 0, Shown{4, 100, 1, L"5.1.0"}},
        {"restart activates it", restart, 0, Shown{0, 0, 0, L"5.1.0"}},
        {"begin for 16 bytes", [&] { return begin(16, L"5.1.0"); }, 0, Shown{1, 0, 0, L"5.1.0"}},
        {"an image of 17 bytes", [&] { return image("VERSION=6.0.1\r\n\x7F\x7F"); }, fnd::kStatusInvalidArg,
         Shown{1, 0, 0, L"5.1.0"}},
        {"an image of 16 bytes", [&] { return image("VERSION=6.0.1\r\n\x7F"); }, 0, std::nullopt},
        {"its version is written", wait, 0, Shown{4, 100, 1, L"6.0.1"}},
        {"begin before the restart", [&] { return begin(0, L"5.1.0"); }, 0, Shown{1, 0, 0, L"5.1.0"}},
        {"erase", [&] { return erase(current); }, 0, std::nullopt},
        {"erasing ends", wait, 0, Shown{5, 100, 1, L""}},
        {"an erased device stays erased", restart, 0, Shown{5, 0, 1, L""}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.step(), s.status);
        ASSERT_NE(diagnostics.p, nullptr);
        if (s.after) {
            EXPECT_EQ(shown(), *s.after);
        }
    }
}

}  // namespace
}  // namespace qel::sim::test
