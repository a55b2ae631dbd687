// Property values to text by type code.
#include "xml/PropertyValue.h"

#include <climits>
#include <ctime>

#include "api/ComPtr.h"
#include "foundation/Exception.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"

namespace qel::xml {

namespace {

// Seconds from 1904-01-01 to 1970-01-01, both UTC.
constexpr int64_t kSeconds1904To1970 = 2082844800;

// Reads the extended interface's timestamp when the bag offers one. Otherwise it reads the
// calendar fields and converts them, which yields the zero time rather than throwing when they
// cannot be converted. A failed getter throws through the status holder either way.
api::AbsTime TimeOfBag(api::IkrSysPropertyBag* bag, api::PropertyTag tag) {
    fnd::ThrowingStatus status;
    api::AbsTime time;
    api::ComPtr<api::IkrSysPropertyBagEx> extended;
    // Both a non-negative result and a non-null pointer are needed before the extended getter is
    // trusted.
    if (bag->QueryInterface(api::kIID_IkrSysPropertyBagEx, extended.OutVoid()) >= 0 && extended) {
        status = extended->GetTimestamp(tag, &time);
        return time;
    }
    api::DateTimeFields fields;
    status = bag->GetDateTime(tag, &fields);
    const int64_t calendar[6] = {fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second};
    return CalendarToAbsTime(calendar);
}

}  // namespace

// mktime writes its normalisation back into the struct, hence the copy of the const input.
api::AbsTime LocalDateTimeToAbsTime(const struct tm& localTime) {
    struct tm copy = localTime;
    const time_t seconds = std::mktime(&copy);
    // This rejects both mktime's -1 error and any time at or before the 1970 epoch. For example, 1
    // second after the epoch becomes 2082844801 seconds after 1904.
    if (seconds < 1) throw fnd::exception::OutOfRange("osdep/LocalDateTimeToAbsTime", 44);
    api::AbsTime result;
    result.seconds = static_cast<int64_t>(seconds) + kSeconds1904To1970;
    return result;
}

api::AbsTime CalendarToAbsTime(const int64_t (&fields)[6]) {
    if (fields[0] < 1904) return api::AbsTime{};
    // The broken-down time counts years from 1900 and months from 0, in
    // ints: a field that does not fit after that shift cannot be converted.
    constexpr int64_t kOffsets[6] = {1900, 1, 0, 0, 0, 0};
    int values[6] = {};
    for (int i = 0; i < 6; ++i) {
        // Each field is checked before the shift so the subtraction cannot overflow an int. For
        // example, year 2024 becomes tm_year 124 and month 12 becomes tm_mon 11.
        if (fields[i] < INT_MIN + kOffsets[i] || fields[i] > INT_MAX + kOffsets[i]) return api::AbsTime{};
        values[i] = static_cast<int>(fields[i] - kOffsets[i]);
    }
    struct tm local {};
    local.tm_year = values[0];
    local.tm_mon = values[1];
    local.tm_mday = values[2];
    local.tm_hour = values[3];
    local.tm_min = values[4];
    local.tm_sec = values[5];
    // A value of -1 lets mktime decide from the time zone whether daylight saving applies.
    local.tm_isdst = -1;
    // The OutOfRange thrown for early or rejected dates becomes the zero time here.
    try {
        return LocalDateTimeToAbsTime(local);
    } catch (const fnd::exception::Exception&) {
        return api::AbsTime{};
    }
}

void FormatPropertyValue(XmlElement& property, api::IkrSysPropertyBag* bag, api::PropertyTag tag,
                         api::PropertyTypeCode type) {
    // Each getter's status is assigned before any content is opened, so a failed read throws a
    // long and writes nothing.
    fnd::ThrowingStatus status;
    switch (type) {
        case api::kTypeInteger1:
        case api::kTypeInteger2: {
            int32_t value = 0;
            // Both small integer codes are read into a 32-bit signed value and written in decimal.
            status = type == api::kTypeInteger1 ? bag->GetInteger1(tag, &value) : bag->GetInteger2(tag, &value);
            property.openContent().PutDecimal(value);
            return;
        }
        case api::kTypeUnsigned: {
            uint32_t value = 0;
            status = bag->GetUnsigned(tag, &value);
            property.openContent().PutDecimal(value);
            return;
        }
        case api::kTypeDouble: {
            double value = 0.0;
            status = bag->GetDouble(tag, &value);
            property.openContent().PutDouble(value);
            return;
        }
        case api::kTypeGuid: {
            api::Guid value;
            status = bag->GetGuid(tag, &value);
            property.openContent().PutGuid(value);
            return;
        }
        case api::kTypeString: {
            api::SysStringHolder value;
            status = bag->GetString(tag, value.Out());
            // Empty by its length, written up to its NUL: the forms the
            // framework's strings have always been read by.
            if (value.Length() > 0) property.writeText(value.Get());
            return;
        }
        case api::kTypeTime: {
            const api::AbsTime time = TimeOfBag(bag, tag);
            // The four 32-bit words in memory order, single blanks between.
            const auto seconds = static_cast<uint64_t>(time.seconds);
            // Fraction low and high, then seconds low and high; the zero time gives four zero
            // words.
            const uint32_t words[4] = {static_cast<uint32_t>(time.fraction), static_cast<uint32_t>(time.fraction >> 32),
                                       static_cast<uint32_t>(seconds), static_cast<uint32_t>(seconds >> 32)};
            XmlOutput& out = property.openContent();
            for (int i = 0; i < 4; ++i) {
                if (i) out.PutAscii(" ", 1);
                out.PutHex(words[i]);
            }
            return;
        }
        default:
            // The long is the same form the request pipeline catches as a status, so an unknown
            // type code fails the whole request.
            throw static_cast<long>(fnd::kStatusFail);
    }
}

}  // namespace qel::xml
