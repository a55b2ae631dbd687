// The one text form of each property type, as written into "Property"
// elements, and local calendar time to absolute time.
#pragma once

#include "api/Framework.h"
#include "foundation/StringBase.h"
#include "xml/XmlElement.h"

struct tm;

namespace qel::xml {

/// Reads the value of `tag` from `bag` with the getter of `type` and writes
/// its text form as the content of `property`: a string escaped, and nothing
/// at all for an empty string, so that the element stays self-closed. The
/// value is read whole before anything is written. A failed query is thrown
/// as a `long` holding its status; a type outside 1 to 7 throws kStatusFail.
/// Time values come from the extended bag when there is one, else from the
/// local calendar date-time; a date before 1904 or one the system cannot
/// convert gives "0 0 0 0".
void FormatPropertyValue(XmlElement& property, api::IkrSysPropertyBag* bag, api::PropertyTag tag,
                         api::PropertyTypeCode type);

/// The absolute time of a broken-down local time (the process's time zone;
/// out-of-range fields are normalised). A time not after 1970-01-01 00:00:00
/// UTC, or one the system rejects, throws exception::OutOfRange.
api::AbsTime LocalDateTimeToAbsTime(const struct tm& localTime);

/// The absolute time of a local calendar date-time given as year, month
/// (1 to 12), day, hour, minute and second. A year before 1904, a field the
/// system's calendar cannot hold, and a date LocalDateTimeToAbsTime rejects
/// all give the zero time: a time that cannot be converted is never an error.
api::AbsTime CalendarToAbsTime(const int64_t (&fields)[6]);

}  // namespace qel::xml
