// The notification registrations, the callback the framework calls, and the
// three operations that clients long-poll with.
#include "api/Notifications.h"

#include <chrono>
#include <deque>
#include <algorithm>
#include <memory>
#include <new>
#include <random>

#include "api/BinaryImage.h"
#include "api/FrameworkAccess.h"
#include "foundation/Exception.h"
#include "foundation/CreateGuid.h"
#include "foundation/Status.h"
#include "foundation/osdep/NamedEvent.h"
#include "xml/Serializers.h"

namespace qel::api {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(int32_t status) { throw static_cast<long>(status); }

struct Registration {
    uint32_t id = 0;
    WString name;  // of its event
    fnd::osdep::NamedEvent event;
    // Rendered once, as UTF-8 markup, and shared by every registration it
    // was queued for; each answer takes it in its own encoding.
    std::deque<std::shared_ptr<const fnd::NString>> queue;
    uint32_t lost = 0;  // fragments dropped from the front of a full queue
    uint32_t waiters = 0;
    bool signalled = false;  // set since the queue last ran empty
    Clock::time_point lastWait;

    bool HasNews() const { return !queue.empty() || lost > 0; }
    // Waking a waiter that then finds its registration gone. A registration
    // whose event could not be opened has nobody to wake.
    ~Registration() {
        try {
            if (event.IsOpen()) event.Set();
        } catch (...) {
        }
    }
};

// Guarded by ServiceLock; `handlerInstalled` by HandlerLock.
struct State {
    std::vector<std::unique_ptr<Registration>> registrations;
    bool handlerInstalled = false;
};

State& Shared() {
    static State state;
    return state;
}

// Serialises installing and uninstalling the handler. Taken before
// ServiceLock; the framework is told to uninstall with this lock held but
// ServiceLock released, since it waits for a notification in progress, and
// that one waits for ServiceLock.
Kitbase::CqelCS& HandlerLock() {
    static Kitbase::CqelCS lock;
    return lock;
}

Registration* Find(uint32_t id) {
    for (auto& registration : Shared().registrations)
        if (registration->id == id) return registration.get();
    return nullptr;
}

// Not derived from an address and hard to guess: the context is all a
// client needs to take another client's notifications or end its
// registration.
uint32_t NewContextId() {
    static std::random_device source;
    for (;;) {
        const uint32_t id = source();
        if (id != 0 && !Find(id)) return id;
    }
}

uint32_t ParseNotificationContext(const ArgumentMap& args) {
    const WString* text = FindArgument(args, L"Context");
    if (!text) Fail(fnd::kStatusFail);
    uint32_t start = 0;
    if (text->Length() > 2 && (*text)[0] == L'0' && ((*text)[1] == L'x' || (*text)[1] == L'X')) start = 2;
    const uint32_t digits = text->Length() - start;
    if (digits == 0 || digits > 8) Fail(fnd::kStatusFail);
    uint32_t value = 0;
    for (uint32_t i = start; i < text->Length(); ++i) {
        const wchar_t c = (*text)[i];
        const int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                          : c >= L'a' && c <= L'f' ? c - L'a' + 10
                          : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                   : -1;
        if (digit < 0) Fail(fnd::kStatusFail);
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

void WriteContext(OperationContext& context, uint32_t id) {
    xml::XmlElement element;
    element.openChild(context.fragment, "NotificationContext");
    element.writeHexAttribute("context", id);
    element.close();
}

void WriteLost(OperationContext& context, uint32_t count) {
    xml::XmlElement lost;
    lost.openChild(context.fragment, "NotificationsLost");
    lost.writeDecimalAttribute("count", count);
    lost.close();
}

// Registrations nobody waited on for the expiry time: their clients are
// gone. A wait in progress keeps its registration.
void DropExpired() {
    const auto expiry = std::chrono::milliseconds(NotificationSettings().expiryMs);
    const Clock::time_point now = Clock::now();
    auto& list = Shared().registrations;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& r) { return r->waiters == 0 && now - r->lastWait >= expiry; }),
               list.end());
}

class SysAPISvr_CallbackHandler : public IkrSysNotificationHandler,
                                  public virtual CQelComObjectRootEx<CQelComMultiThreadModelNoCS> {
public:
    int32_t OnNotify(uint32_t, uint32_t reason, IkrSysEnumUris* items) override {
        try {
            auto text = std::make_shared<fnd::NString>();
            xml::XmlOutput output(*text, xml::Encoding::kUtf8);
            xml::XmlElement fragment;
            fragment.openRoot(&output, nullptr);
            xml::XmlElement notifyReason;
            notifyReason.openChild(fragment, "NotifyReason");
            notifyReason.writeHexAttribute("reason", reason);
            notifyReason.close();
            xml::WriteUriList(fragment, items);
            fragment.close();
            output.Flush();

            Kitbase::CqelCSLock hold(ServiceLock());
            for (auto& registration : Shared().registrations) {
                const bool wake = !registration->HasNews();
                if (!registration->queue.empty() && registration->queue.size() >= NotificationSettings().maxQueued) {
                    registration->queue.pop_front();
                    ++registration->lost;
                }
                registration->queue.push_back(text);
                // Only a wait in progress needs waking: a later one finds the
                // queue filled before it waits. This keeps the semaphore call
                // off the fan-out to clients that are not waiting.
                if (wake && registration->waiters > 0) {
                    registration->event.Set();
                    registration->signalled = true;
                }
            }
            return fnd::kStatusOk;
        } catch (long status) {
            return static_cast<int32_t>(status);
        } catch (const std::bad_alloc&) {
            return fnd::kStatusOutOfMemory;
        } catch (...) {
            return fnd::kStatusFail;
        }
    }

    static void* FindInterface(SysAPISvr_CallbackHandler* self, const Guid& iid) {
        if (iid == kIID_IkrSysNotificationHandler || iid == kIID_IUnknown)
            return static_cast<IkrSysNotificationHandler*>(self);
        return nullptr;
    }

protected:
    SysAPISvr_CallbackHandler() = default;
    ~SysAPISvr_CallbackHandler() override = default;
};

using CallbackObject = CQelComObject<SysAPISvr_CallbackHandler>;

// Called with HandlerLock and ServiceLock held, while no handler is
// installed: no notification can be in progress.
int32_t InstallHandler(IkrSysFramework* framework) {
    CallbackObject* created = nullptr;
    int32_t status = CallbackObject::CreateInstance(&created);
    if (fnd::Failed(status)) return status;
    created->AddRef();
    status = framework->SetNotificationHandler(L"//localhost", created, 0);
    created->Release();  // the framework keeps its own reference
    if (!fnd::Failed(status)) Shared().handlerInstalled = true;
    return status;
}

// Called with HandlerLock held and ServiceLock released.
void UninstallHandler(IkrSysFramework* framework) {
    if (!Shared().handlerInstalled) return;
    Shared().handlerInstalled = false;
    if (framework) framework->SetNotificationHandler(L"//localhost", nullptr, 0);
}

}  // namespace

NotificationLimits& NotificationSettings() {
    static NotificationLimits limits;
    return limits;
}

int32_t RegisterNotifications(OperationContext& context) {
    if (!FrameworkPointer()) {
        WriteContext(context, 0);
        Fail(fnd::kStatusFail);
    }
    int32_t status = fnd::kStatusOk;
    uint32_t id = 0;
    {
        Kitbase::CqelCSLock handlerHold(HandlerLock());
        Kitbase::CqelCSLock hold(ServiceLock());
        DropExpired();
        if (Shared().registrations.size() >= NotificationSettings().maxRegistrations) Fail(fnd::kStatusOutOfMemory);
        auto registration = std::make_unique<Registration>();
        registration->id = NewContextId();
        registration->name = fnd::CreateGuid().ToString();
        registration->event = fnd::osdep::NamedEvent::Open(registration->name, false, false);
        registration->lastWait = Clock::now();
        if (!Shared().handlerInstalled) {
            status = InstallHandler(context.framework);
            if (fnd::Failed(status)) Fail(status);
        }
        id = registration->id;
        Shared().registrations.push_back(std::move(registration));
    }
    WriteContext(context, id);
    return status;
}

int32_t WaitForNotification(OperationContext& context) {
    const uint32_t id = ParseNotificationContext(context.args);
    if (id == 0) Fail(fnd::kStatusInvalidArg);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(NotificationSettings().waitMs);

    Kitbase::CqelCSLock hold(ServiceLock());
    Registration* registration = Find(id);
    if (!registration) Fail(fnd::kStatusFail);
    // A handle of this wait's own: unregistering closes the registration's
    // handle while this one may still be waiting.
    fnd::osdep::NamedEvent event = fnd::osdep::NamedEvent::Open(registration->name, false, false);
    ++registration->waiters;
    while (!registration->HasNews()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        bool woken = false;
        if (left > 0) {
            hold.Release();
            try {
                woken = event.Wait(static_cast<uint32_t>(left));
            } catch (...) {
                hold.Take();
                if (Registration* still = Find(id)) --still->waiters;
                throw;
            }
            hold.Take();
        }
        registration = Find(id);
        if (!registration) {
            // Pass the wake-up on to any other waiter of the same context.
            event.Set();
            Fail(fnd::kStatusFail);
        }
        if (!woken && !registration->HasNews()) {
            --registration->waiters;
            registration->lastWait = Clock::now();
            throw static_cast<long>(fnd::kStatusFalse);
        }
        // Woken but another request on this context took the fragment:
        // wait again for what is left of the time.
    }
    --registration->waiters;
    registration->lastWait = Clock::now();
    if (registration->lost > 0) {
        WriteLost(context, registration->lost);
        registration->lost = 0;
    } else {
        context.fragment.writeMarkup(*registration->queue.front());
        registration->queue.pop_front();
    }
    if (!registration->HasNews() && registration->signalled) {
        registration->event.Reset();
        registration->signalled = false;
    }
    return fnd::kStatusOk;
}

int32_t UnregisterNotifications(OperationContext& context) {
    const uint32_t id = ParseNotificationContext(context.args);
    if (id == 0) Fail(fnd::kStatusInvalidArg);
    if (!FrameworkPointer()) Fail(fnd::kStatusFail);
    {
        Kitbase::CqelCSLock handlerHold(HandlerLock());
        bool last = false;
        {
            Kitbase::CqelCSLock hold(ServiceLock());
            auto& list = Shared().registrations;
            auto found = list.begin();
            while (found != list.end() && (*found)->id != id) ++found;
            if (found == list.end()) Fail(fnd::kStatusFail);
            list.erase(found);
            last = list.empty();
        }
        if (last) UninstallHandler(context.framework);
    }
    WriteContext(context, 0);
    return fnd::kStatusOk;
}

void DropNotifications(IkrSysFramework* framework) noexcept {
    try {
        Kitbase::CqelCSLock handlerHold(HandlerLock());
        std::vector<std::unique_ptr<Registration>> dropped;
        {
            Kitbase::CqelCSLock hold(ServiceLock());
            dropped.swap(Shared().registrations);
        }
        dropped.clear();
        UninstallHandler(framework);
    } catch (...) {
        // Nothing to report to at finalisation or unload.
    }
}

}  // namespace qel::api
