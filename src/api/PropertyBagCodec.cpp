// The request side of property bags: numbered arguments to typed values.
#include "api/PropertyBagCodec.h"

#include <cwchar>

#include "api/ComPtr.h"
#include "foundation/Exception.h"
#include "foundation/IntegerText.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"
#include "xml/PropertyValue.h"

namespace qel::api {

namespace {

// Versions parse as hex, and from this one on, times are four hex words. The default "00010000"
// parses to 0x10000, below it, so a request without Version uses the six-field form.
constexpr uint32_t kFirstHexTimeVersion = 0x10001;

// "Prefix" then the decimal indices joined by "_": the argument names that
// clients number from 0.
WString IndexedName(const wchar_t* prefix, uint32_t first, const uint32_t* second) {
    // For example, ("Tag_", 0, &3) gives "Tag_0_3" and ("NbrTags_", 0, nullptr) gives "NbrTags_0".
    WString name(prefix);
    name.Append(fnd::IntegerToString<uint32_t>(first, 10));
    if (second) {
        name.PushBack(L'_');
        name.Append(fnd::IntegerToString<uint32_t>(*second, 10));
    }
    return name;
}

uint32_t HexArgument(const ArgumentMap& args, const WString& name) {
    // A missing argument throws kStatusFail through the required lookup.
    return fnd::StringToInteger<uint32_t>(*GetRequestVariable(args, name.CStr(), true), 16);
}

bool IsListed(PropertyTag tag, uint32_t count, const PropertyTag* tags) {
    // A linear scan; with a count of 0 no tag is listed.
    for (uint32_t i = 0; i < count; ++i)
        if (tags[i] == tag) return true;
    return false;
}

int32_t SetTime(const WString& text, const WString& version, IkrSysPropertyBag* bag, PropertyTag tag) {
    AbsTime time;
    if (fnd::StringToInteger<uint32_t>(version, 16) >= kFirstHexTimeVersion) {
        unsigned int words[4] = {};
        // Text that does not yield all four words, or all six fields below, fails before the bag
        // is touched.
        if (std::swscanf(text.CStr(), L"%X %X %X %X", &words[0], &words[1], &words[2], &words[3]) != 4)
            return fnd::kStatusFail;
        // Low halves come first: "0 1 5 0" gives fraction 0x100000000 and seconds 5.
        time.fraction = static_cast<uint64_t>(words[1]) << 32 | words[0];
        time.seconds = static_cast<int64_t>(static_cast<uint64_t>(words[3]) << 32 | words[2]);
    } else {
        long fields[6] = {};
        if (std::swscanf(text.CStr(), L"%ld %ld %ld %ld %ld %ld", &fields[0], &fields[1], &fields[2], &fields[3],
                         &fields[4], &fields[5]) != 6)
            return fnd::kStatusFail;
        const int64_t calendar[6] = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
        time = xml::CalendarToAbsTime(calendar);
    }
    ComPtr<IkrSysPropertyBagEx> extended;
    // Time values need the extended interface, even when the bag was passed in as a plain one.
    const int32_t found = bag->QueryInterface(kIID_IkrSysPropertyBagEx, extended.OutVoid());
    if (found < 0) return found;
    if (!extended) return fnd::kStatusNoInterface;
    return extended->SetTimestamp(tag, &time);
}

}  // namespace

const WString* GetRequestVariable(const ArgumentMap& args, const wchar_t* name, bool required) {
    const WString* value = FindArgument(args, name);
    // Optional lookups return null when absent; required ones throw kStatusFail as a long.
    if (!value && required) throw static_cast<long>(fnd::kStatusFail);
    return value;
}

void ReadTagList(const ArgumentMap& args, uint32_t count, PropertyTag* tags) {
    // Reads Tag_0 to Tag_{count-1}; a missing one throws midway and leaves the earlier entries
    // filled.
    for (uint32_t i = 0; i < count; ++i) tags[i] = HexArgument(args, IndexedName(L"Tag_", i, nullptr));
}

void DecodePropertyBag(const ArgumentMap& args, IkrSysPropertyBag* bag, uint32_t filterMode, uint32_t tagCount,
                       const PropertyTag* tags) {
    const WString* given = GetRequestVariable(args, L"Version", false);
    const WString version = given ? *given : WString(L"00010000");
    // Only bag 0 is read: the tag count comes from NbrTags_0 and each property from Tag_0_i,
    // Type_0_i and Value_0_i.
    const uint32_t count = HexArgument(args, IndexedName(L"NbrTags_", 0, nullptr));
    fnd::ThrowingStatus status;
    for (uint32_t i = 0; i < count; ++i) {
        const PropertyTag tag = HexArgument(args, IndexedName(L"Tag_", 0, &i));
        // Mode 0 sets every property, mode 1 skips the listed tags and any other mode skips the
        // unlisted ones, so mode 2 sets only the listed ones.
        if (filterMode != 0 && IsListed(tag, tagCount, tags) == (filterMode == 1)) continue;
        const PropertyTypeCode type = HexArgument(args, IndexedName(L"Type_", 0, &i));
        const WString* value = GetRequestVariable(args, IndexedName(L"Value_", 0, &i).CStr(), true);
        // Each result passes through the throwing holder, so a failing property ends the loop with
        // the earlier ones already set.
        status = SetPropertyFromText(*value, version, bag, tag, type);
    }
}

int32_t SetPropertyFromText(const WString& text, const WString& version, IkrSysPropertyBag* bag, PropertyTag tag,
                            PropertyTypeCode type) {
    switch (type) {
        case kTypeInteger1:
            // Both integer types are parsed as decimal signed 32-bit text.
            return bag->SetInteger1(tag, fnd::StringToInteger<int32_t>(text, 10));
        case kTypeInteger2:
            return bag->SetInteger2(tag, fnd::StringToInteger<int32_t>(text, 10));
        case kTypeUnsigned:
            return bag->SetUnsigned(tag, fnd::StringToInteger<uint32_t>(text, 10));
        case kTypeDouble: {
            double value = 0.0;
            // Text that does not parse as a number sets 0.0 instead of failing.
            if (std::swscanf(text.CStr(), L"%lf", &value) != 1) value = 0.0;
            return bag->SetDouble(tag, value);
        }
        case kTypeGuid: {
            Guid value;
            try {
                value = Guid::FromString(text);
            } catch (const fnd::exception::BadGuidString&) {
                // A malformed GUID sets a default-constructed Guid rather than failing.
                value = Guid{};
            }
            return bag->SetGuid(tag, value);
        }
        case kTypeString:
            return bag->SetString(tag, text.CStr());
        case kTypeTime:
            return SetTime(text, version, bag, tag);
        default:
            // An unknown type code fails with kStatusFail.
            return fnd::kStatusFail;
    }
}

}  // namespace qel::api
