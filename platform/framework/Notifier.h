// The device's change notifications: queued by whatever changed the device,
// delivered to the one installed handler on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/Framework.h"

namespace qel::sim {

/// Reason codes the simulated device reports with each notification.
enum NotifyReason : uint32_t {
    kNotifyPropertiesChanged = 0x01,  // persisted property values; the item
    kNotifyAliasRenamed = 0x02,       // a new alias; the item
    kNotifyFirmwareState = 0x03,      // the firmware state moved on; the device
    kNotifyDeviceReset = 0x04,        // restart or factory reset; every item
};

/// Delivers notifications oldest first. Nothing is kept while no handler is
/// installed, and at most kMaxQueued wait for a slow handler (the oldest go).
/// Once Install has returned, the handler it replaced is never called again:
/// a call already running on the delivery thread is waited for, unless
/// Install is called from within that call.
class Notifier {
public:
    static constexpr size_t kMaxQueued = 4096;

    Notifier() = default;
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    /// Installs `handler` (null uninstalls), holding a reference while it is
    /// installed and while a call to it runs.
    void Install(api::IkrSysNotificationHandler* handler);
    void Post(uint32_t reason, std::vector<std::wstring> uris);

private:
    struct Notice {
        uint32_t reason;
        std::vector<std::wstring> uris;
    };
    void Deliver();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Notice> queue_;
    api::IkrSysNotificationHandler* handler_ = nullptr;
    bool calling_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qel::sim
