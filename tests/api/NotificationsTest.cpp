// Change notifications at the operations' level, against the simulated device,
// where the wait, the expiry and the bounds can be lowered: contexts, waits
// that time out or are cut short, bounded queues and registrations, and many
// clients at once while the device notifies from its own thread.
#include "api/Notifications.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/Dispatcher.h"
#include "api/FrameworkAccess.h"

namespace qel::api {
namespace {

constexpr int kItems = 7;

std::string Device() {
    std::string items;
    for (int i = 0; i < kItems; ++i)
        items += std::string(i ? "," : "") + "{\"expert\": \"net\", \"name\": \"E" + std::to_string(i) +
                 "\", \"uri\": \"//localhost/net/E" + std::to_string(i) +
                 "\", \"properties\": [{\"tag\": \"0x2002\", \"type\": 2, \"value\": 0}]}";
    return R"({"experts": [{"programmaticName": "net", "displayName": "Net", "version": "1.0",
               "productId": "{00112233-4455-6677-8899-AABBCCDDEEFF}"}], "items": [)" + items + "]}";
}

std::string Fragment(int reason, int item) {
    return "<NotifyReason reason='" + std::to_string(reason) + "' /><URIs><URI>//localhost/net/E" +
           std::to_string(item) + "</URI></URIs>";
}

// The status, and the body the operation wrote.
using Answer = std::pair<int32_t, std::string>;

// One request: "Function" and the pairs given, on the authenticated mapping.
Answer Call(const std::string& function, std::vector<std::pair<std::string, std::string>> pairs = {}) {
    const auto wide = [](const std::string& text) { return WString(std::wstring(text.begin(), text.end()).c_str()); };
    ArgumentMap args{{WString(L"Function"), wide(function)}};
    for (const auto& [key, value] : pairs) args[wide(key)] = wide(value);
    fnd::NString body, debug;
    xml::XmlOutput output(body, xml::Encoding::kUtf8);
    int32_t status = 0;
    try {
        status = DispatchFunction(args, output, debug, true, false);
    } catch (long thrown) {
        status = static_cast<int32_t>(thrown);
    }
    output.Flush();
    return {status, std::string(body.begin(), body.end())};
}

std::string Register() {
    const std::string body = Call("RegisterNotifications").second;
    const size_t start = body.find("context='") + 9;
    return body.substr(start, body.find('\'', start) - start);
}

Answer Wait(const std::string& context) { return Call("WaitForNotification", {{"Context", context}}); }

void Change(int item, int value) {
    const std::string persist = "PersistPropertyChanges", tag = "2002", e = "E" + std::to_string(item);
    ASSERT_EQ(Call(persist, {{"Plugins", "net"}, {"Items", e}, {"NbrTags", "1"}, {"Tag_0", tag}, {"NbrTags_0", "1"},
                             {"Tag_0_0", tag}, {"Type_0_0", "2"}, {"Value_0_0", std::to_string(value)}}).first, 0);
}

constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mkdtemp(dir_));
        std::filesystem::create_directories(std::string(dir_) + "/sim");
        std::ofstream(std::string(dir_) + "/sim/device.json") << Device();
        setenv("QELSHAREDDIR", dir_, 1);
        NotificationSettings() = NotificationLimits{};
        NotificationSettings().waitMs = 200;
        ASSERT_EQ(EnsureFramework(), 0);
    }
    void TearDown() override {
        ReleaseFramework();
        NotificationSettings() = NotificationLimits{};
        std::filesystem::remove_all(dir_);
    }
    char dir_[32] = "/tmp/qel-notify-XXXXXX";
};

TEST_F(Notifications, ContextsWaitsAndTheirFailures) {
    const std::string first = Register(), second = Register();
    for (int item = 0; item < 3; ++item) Change(item, 1);
    // Each registration gets every change, oldest first, whatever the case or
    // prefix its context is written in.
    std::string lower = second;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    for (const std::string& context : {first, "0x" + lower})
        for (int item = 0; item < 3; ++item) EXPECT_EQ(Wait(context), (Answer{0, Fragment(1, item)})) << context;
    // Nothing queued: status 1 when the wait ends. A context of 0, none, or
    // one that is not a registration's fail.
    const struct { std::vector<std::pair<std::string, std::string>> args; int32_t status; } kCases[] = {
        {{{"Context", first}}, 1}, {{{"Context", "0"}}, static_cast<int32_t>(0x80070057u)}, {{}, kFail},
        {{{"Context", first + "0"}}, kFail}, {{{"Context", "0x"}}, kFail},
        {{{"Context", first.substr(1) + "g"}}, kFail}};
    for (const auto& c : kCases) EXPECT_EQ(Call("WaitForNotification", c.args), (Answer{c.status, ""}));
    const std::string unregistered = "<NotificationContext context='0' />";
    EXPECT_EQ(Call("UnregisterNotifications", {{"Context", first}}), (Answer{0, unregistered}));
    EXPECT_EQ(Wait(first), (Answer{kFail, ""}));
    EXPECT_EQ(Call("UnregisterNotifications", {{"Context", first}}), (Answer{kFail, ""}));
    // The last one uninstalls the handler; a new registration installs one.
    EXPECT_EQ(Call("UnregisterNotifications", {{"Context", second}}).first, 0);
    const std::string third = Register();
    Change(4, 1);
    EXPECT_EQ(Wait(third), (Answer{0, Fragment(1, 4)}));
    // The device's other changes, each with its reason: a new alias, a reset.
    Call("RenameAlias", {{"Plugins", "net"}, {"Items", "E5"}, {"ItemName", "five"}, {"RenameValidationMode", "0"}});
    EXPECT_EQ(Wait(third), (Answer{0, Fragment(2, 5)}));
    ASSERT_EQ(Call("PerformDeviceReset", {{"DiagnosticMode", "1"}}).first, 0);
    std::string all;
    for (int item = 0; item < kItems; ++item) all += "<URI>//localhost/net/E" + std::to_string(item) + "</URI>";
    EXPECT_EQ(Wait(third), (Answer{0, "<NotifyReason reason='4' /><URIs>" + all + "</URIs>"}));
    // Two waits on one context and one change: one answer; the other wait
    // goes on and ends empty.
    NotificationSettings().waitMs = 1000;
    Answer answers[2];
    std::thread one([&] { answers[0] = Wait(third); }), other([&] { answers[1] = Wait(third); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Change(6, 1);
    one.join();
    other.join();
    if (answers[0].first != 0) std::swap(answers[0], answers[1]);
    EXPECT_EQ(answers[0], (Answer{0, Fragment(1, 6)}));
    EXPECT_EQ(answers[1], (Answer{1, ""}));
}

TEST_F(Notifications, UnregisteringWakesEveryWaiterOfTheContext) {
    NotificationSettings().waitMs = 20000;
    const std::string context = Register();
    std::vector<std::thread> waiters;
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { failed += Wait(context).first == kFail; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Call("UnregisterNotifications", {{"Context", context}}).first, 0);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(failed, 2);
    // Woken, not timed out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Notifications, BoundedQueuesRegistrationsAndLifetimes) {
    NotificationSettings().maxQueued = 2;
    const std::string slow = Register(), fast = Register();
    for (int item = 0; item < 4; ++item) Change(item, 2);
    // Once the fast client saw the last change, every queue has it.
    for (int tries = 0; tries < 4 && Wait(fast) != Answer{0, Fragment(1, 3)}; ++tries) {
    }
    EXPECT_EQ(Wait(slow), (Answer{0, "<NotificationsLost count='2' />"}));
    EXPECT_EQ(Wait(slow), (Answer{0, Fragment(1, 2)}));
    EXPECT_EQ(Wait(slow), (Answer{0, Fragment(1, 3)}));

    NotificationSettings().maxRegistrations = 3;
    const std::string third = Register();
    EXPECT_EQ(Call("RegisterNotifications").first, static_cast<int32_t>(0x8007000Eu));
    // A client that stopped waiting loses its registration to a new one.
    NotificationSettings().expiryMs = 0;
    const std::string fourth = Register();
    EXPECT_FALSE(fourth.empty());
    EXPECT_EQ(Wait(slow).first, kFail);
    EXPECT_EQ(Wait(third).first, kFail);
}

TEST_F(Notifications, ManyClientsEachSeeEveryChangeOnceInOrder) {
    NotificationSettings().waitMs = 10000;
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int n = 0; !done; ++n) {
            Change(n % kItems, n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < 3; ++round) {
                const std::string context = Register();
                if (c % 2 == 0) {  // some only come and go, so that the handler does too
                    Call("UnregisterNotifications", {{"Context", context}});
                    continue;
                }
                // Registered mid-stream: what comes is consecutive changes.
                int expected = -1;
                for (int i = 0; i < 15; ++i) {
                    const Answer answer = Wait(context);
                    int item = -1;
                    for (int k = 0; k < kItems; ++k)
                        if (answer.second == Fragment(1, k)) item = k;
                    if (answer.first != 0 || item < 0 || (expected >= 0 && item != expected)) ++wrong;
                    expected = (item + 1) % kItems;
                }
                Call("UnregisterNotifications", {{"Context", context}});
            }
        });
    }
    for (auto& client : clients) client.join();
    done = true;
    changer.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qel::api
