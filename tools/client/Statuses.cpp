// The status table: the one place a code gets its name and its meaning for people.
#include "client/Statuses.h"

#include <cstdio>

namespace qel::client {

namespace {

// Keeps the same bits, so an HRESULT-style literal with the high bit set, such as 0x80004005u,
// becomes a negative int32; failures are therefore negative and successes zero or positive.
constexpr int32_t Code(uint32_t bits) { return static_cast<int32_t>(bits); }

// Meanings say what the user can do about it where that is clear.
constexpr StatusInfo kStatuses[] = {
    {0, "Ok", "done"},
    {1, "False", "nothing found, a wait that timed out, or the firmware asked for already runs"},
    {Code(0x80004001u), "NotImplemented", "the device does not implement this operation"},
    {Code(0x80004002u), "NoInterface", "the device lacks the interface the operation needs"},
    {Code(0x80004003u), "Pointer", "a required value was missing"},
    {Code(0x80004005u), "Fail", "the operation failed: an unknown function, a missing argument or an unknown context"},
    {Code(0x80070002u), "ModelMissing", "the device has no model to serve"},
    {Code(0x80070005u), "AccessDenied", "the device may not read what it needs"},
    {Code(0x8007000Du), "InvalidData", "the device's data, or an encrypted request, could not be read"},
    {Code(0x8007000Eu), "OutOfMemory", "the device ran out of memory or of notification contexts"},
    {Code(0x80070057u), "InvalidArg", "an argument was out of range (a mode, a context of 0, an image length)"},
    {Code(0x80040372u), "BadLocator", "the locator names another host or has too many parts"},
    {Code(0x80040378u), "DecryptFailed", "the encrypted request could not be decrypted"},
    {Code(0x8004037Du), "WrongMapping", "the operation needs the authenticated or the firmware mapping"},
    {Code(0x80040387u), "BadUpload", "the uploaded file could not be read"},
    {Code(0x80040A01u), "NoSuchItem", "the locator selects no item"},
    {Code(0x80040A02u), "NoSuchProperty", "the item has no property with that tag"},
    {Code(0x80040A03u), "TypeMismatch", "the value has another type than the property"},
    {Code(0x80040A04u), "ReadOnly", "the property is read-only"},
    {Code(0x80040A05u), "AliasConflict", "another item already has that alias"},
    {Code(0x80040A06u), "BadToken", "the firmware step came without the token of the change in progress"},
    {Code(0x80040A07u), "FirmwareBusy", "the firmware is being written or erased"},
    {Code(0x80040A08u), "AmbiguousItem", "the locator selects several items where one is needed"},
    {Code(0x80040A09u), "TimeOutOfRange", "the device cannot show that time as a local date"},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const StatusInfo> KnownStatuses() { return kStatuses; }

// Scans the table linearly and returns on the first matching code, so each code must appear only
// once for its name to be the one shown.
std::string DescribeStatus(int32_t code) {
    char hex[16];
    // Printed through uint32_t in uppercase without leading zeros: a failure gives all eight
    // digits, such as "80040A01", and 1 gives just "1". The 16-byte buffer holds eight digits and
    // the terminator.
    std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(code));
    for (const StatusInfo& status : kStatuses)
        if (status.code == code) return std::string(hex) + ' ' + status.name + ": " + status.meaning;
    // The sign alone still classifies an unlisted code: 0x80040A99 gives "80040A99: an unknown
    // failure", and 2 gives "2: an unknown success".
    return std::string(hex) + (code < 0 ? ": an unknown failure" : ": an unknown success");
}

// Only the statuses the host itself produces get a meaning; any other status, including 200, falls
// to the default.
std::string DescribeHttpStatus(long status) {
    switch (status) {
        case 400: return "HTTP 400: the host could not parse the form";
        case 401: return "HTTP 401: the host refused the credentials (--user, QELSYSAPI_PASSWORD)";
        case 404: return "HTTP 404: no such path on the host; is it a device?";
        case 405: return "HTTP 405: the host refused the method";
        case 413: return "HTTP 413: the request is larger than the host takes";
        case 500: return "HTTP 500: the host could not store the upload";
        case 503: return "HTTP 503: the host has too many connections; try again";
        // A redirect such as 302 gives "HTTP 302: not an answer of the System API".
        default: return "HTTP " + std::to_string(status) + ": not an answer of the System API";
    }
}

}  // namespace qel::client
