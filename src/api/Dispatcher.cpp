// The "Function" dispatcher: common arguments, access checks, routing.
#include "api/Dispatcher.h"

#include <iterator>

#include "api/FrameworkAccess.h"
#include "api/Notifications.h"
#include "api/Operations.h"
#include "foundation/SafeInteger.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"

namespace qel::api {

namespace {

// Checked in DispatchFunction: kAuthenticated needs the authenticated flag and kFirmware needs
// only the firmware flag.
enum class Access { kAny, kAuthenticated, kFirmware };

using Handler = int32_t (*)(OperationContext&);

struct Operation {
    const wchar_t* name;
    Access access;
    Handler handler;  // null: not available in this build; the name then matches nothing
};

// Names are tested in this order; the first match runs. Every handler's
// status goes into the status holder, which throws a failure and keeps a
// success (1 for "nothing found" included) as the request's status.
const Operation kOperations[] = {
    {L"SearchForItemsAndProperties", Access::kAny, &SearchForItemsAndProperties},
    {L"EnumSystemExperts", Access::kAny, &EnumSystemExperts},
    {L"GetPropertiesOfItem", Access::kAny, &GetPropertiesOfItem},
    {L"SearchForItemNames", Access::kAny, &SearchForItemNames},
    {L"PopulateOrRefreshProperties", Access::kAny, &PopulateOrRefreshProperties},
    {L"CheckFirmwareStatus", Access::kAny, &CheckFirmwareStatus},
    {L"RegisterNotifications", Access::kAny, &RegisterNotifications},
    {L"WaitForNotification", Access::kAny, &WaitForNotification},
    {L"UnregisterNotifications", Access::kAny, &UnregisterNotifications},
    {L"PerformDeviceReset", Access::kAuthenticated, &PerformDeviceReset},
    {L"DiagnosticSelfTest", Access::kAuthenticated, &DiagnosticSelfTest},
    {L"DiagnosticSelfCalibrate", Access::kAuthenticated, &DiagnosticSelfCalibrate},
    {L"RenameAlias", Access::kAuthenticated, &RenameAlias},
    {L"PersistPropertyChanges", Access::kAuthenticated, &PersistPropertyChanges},
    {L"BeginFirmwareChange", Access::kFirmware, &BeginFirmwareChange},
    {L"UpdateFirmwareVersion", Access::kFirmware, &UpdateFirmwareVersion},
    {L"UpdateFirmwareImage", Access::kFirmware, &UpdateFirmwareImage},
    {L"EraseFirmware", Access::kFirmware, &EraseFirmware},
};

// A linear scan in table order with case-insensitive names; entries with a null handler are
// skipped, so their names end up as an unknown function.
const Operation* FindOperation(const WString& name) {
    for (const Operation& op : kOperations)
        if (op.handler && fnd::EqualsNoCase(name, op.name)) return &op;
    return nullptr;
}

// Examples: neither argument gives "//localhost"; Plugins "A" with Items "B" gives
// "//localhost/A/B"; Items without Plugins, or with an empty Plugins, throws kStatusBadLocator.
WString BuildLocator(const ArgumentMap& args) {
    const WString* plugins = FindArgument(args, L"Plugins");
    const WString* items = FindArgument(args, L"Items");
    WString locator(L"//localhost");
    if (!plugins) {
        if (items) throw static_cast<long>(fnd::kStatusBadLocator);
        return locator;
    }
    // Grown once, not once per piece.
    locator.Reserve(fnd::CheckedAdd(fnd::CheckedAdd(locator.Length() + 2, plugins->Length()),
                                    items ? items->Length() : 0));
    if (!plugins->IsEmpty()) locator.PushBack(L'/').Append(*plugins);
    if (items && !items->IsEmpty()) {
        if (plugins->IsEmpty()) throw static_cast<long>(fnd::kStatusBadLocator);
        locator.PushBack(L'/').Append(*items);
    }
    return locator;
}

}  // namespace

int32_t DispatchFunction(const ArgumentMap& args, xml::XmlOutput& body, fnd::NString& debugText, bool authenticated,
                         bool firmware) {
    IkrSysFramework* framework = FrameworkPointer();
    // Returned before the fragment is opened, so no XML is written for a missing framework.
    if (!framework) return fnd::kStatusFail;

    xml::XmlElement fragment;
    fragment.openRoot(&body, nullptr);
    WString locator = BuildLocator(args);

    const WString* function = FindArgument(args, L"Function");
    // Thrown rather than returned, unlike the unavailable framework above.
    if (!function) throw static_cast<long>(fnd::kStatusFail);

    fnd::ThrowingStatus status;
    const Operation* op = FindOperation(*function);
    if (!op) {
        // The holder throws this failure, so an unknown function leaves DispatchFunction by
        // exception and the close below is not reached.
        status = fnd::kStatusFail;
    } else if ((op->access == Access::kAuthenticated && !authenticated) ||
               (op->access == Access::kFirmware && !firmware)) {
        status = fnd::kStatusWrongMapping;
    } else {
        // Every member refers to objects here or in the caller that outlive the handler call.
        OperationContext context{framework, locator, args, fragment, debugText};
        status = op->handler(context);
    }
    fragment.close();
    // The kept success value is returned as is, e.g. 1 when a search found nothing.
    return status;
}

}  // namespace qel::api
