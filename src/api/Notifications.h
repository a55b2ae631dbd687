// Change notifications by long poll: the framework's callbacks queued per
// registered client, handed out by "WaitForNotification".
#pragma once

#include <cstdint>

#include "api/Operations.h"

namespace qel::api {

/// How long a wait lasts, and the bounds that keep a forgetful or hostile
/// client from holding memory: a registration keeps at most `maxQueued`
/// fragments (older ones are counted as lost and reported as such), at most
/// `maxRegistrations` live at once, and one that nobody has waited on for
/// `expiryMs` goes.
struct NotificationLimits {
    uint32_t waitMs = 30000;
    uint32_t expiryMs = 10 * 60 * 1000;
    uint32_t maxQueued = 1024;
    uint32_t maxRegistrations = 256;
};
/// The limits in force; tests lower them.
NotificationLimits& NotificationSettings();

/// "RegisterNotifications": writes "NotificationContext" with the new
/// context, then passes on the status of installing the handler.
int32_t RegisterNotifications(OperationContext& context);
/// "WaitForNotification": writes the oldest fragment of the registration
/// named by "Context", waiting for one up to the wait time; status 1 when
/// none came.
int32_t WaitForNotification(OperationContext& context);
/// "UnregisterNotifications": ends the registration, waking its waiters, and
/// writes "NotificationContext" with context "0".
int32_t UnregisterNotifications(OperationContext& context);

/// Ends every registration, waking its waiters, and uninstalls the handler
/// from `framework` when one is installed (null: the framework is gone).
/// For the plug-in's finalisation and unload.
void DropNotifications(IkrSysFramework* framework) noexcept;

}  // namespace qel::api
