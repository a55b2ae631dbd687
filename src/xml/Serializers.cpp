// Result serialization: framework objects into their XML elements.
#include "xml/Serializers.h"

#include <vector>

#include "api/ComPtr.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"
#include "xml/PropertyValue.h"

namespace qel::xml {

void WriteExpertInfo(XmlElement& parent, api::IkrSysExpertInfo* expert) {
    fnd::ThrowingStatus status;
    if (!expert) status = fnd::kStatusPointer;
    api::Guid productId;
    api::SysStringHolder displayName;
    api::SysStringHolder version;
    api::SysStringHolder programmaticName;
    status = expert->GetProductID(&productId);
    status = expert->GetProductDisplayName(displayName.Out());
    status = expert->GetProductVersion(version.Out());
    status = expert->GetProgrammaticName(programmaticName.Out());

    // Every query has answered before the element is opened, so a failure
    // leaves no half-written element.
    XmlElement info;
    info.openChild(parent, "ExpertInfo");
    info.writeGuidAttribute("productID", productId);
    info.writeAttribute("productDisplayName", displayName.Get());
    info.writeAttribute("productVersion", version.Get());
    info.writeAttribute("programmaticName", programmaticName.Get());
    info.close();
}

}  // namespace qel::xml

namespace qel::xml {

namespace {

bool IsSelected(api::PropertyTag tag, uint32_t filterCount, const api::PropertyTag* filter) {
    if (filterCount == 0) return true;
    const api::PropertyTag group = tag & 0xFFFFF000u;
    const bool inGroup = (tag & 0xFFFu) != 0;
    for (uint32_t i = 0; i < filterCount; ++i)
        if (filter[i] == tag || (inGroup && filter[i] == group)) return true;
    return false;
}

}  // namespace

void WritePropertyBag(XmlElement& bagElement, api::IkrSysPropertyBag* bag, uint32_t filterCount,
                      const api::PropertyTag* filter) {
    fnd::ThrowingStatus status;
    if (!bag) status = fnd::kStatusPointer;
    api::ComPtr<api::IkrSysEnumTags> tags;
    status = bag->EnumPropertyTags(tags.Out());
    if (!tags) return;

    api::PropertyTag tag = 0;
    uint32_t fetched = 0;
    while (tags->Next(1, &tag, &fetched) == 0) {
        if (!IsSelected(tag, filterCount, filter)) continue;
        api::PropertyTypeCode type = 0;
        status = bag->GetPropertyType(tag, &type);

        bagElement.openContent();
        XmlElement property;
        property.openChild(bagElement, "Property");
        property.writeHexAttribute("tag", tag);
        property.writeHexAttribute("type", type);
        // Read after the element is opened: a value that cannot be read
        // leaves its tag and type in the failure document, so the client
        // sees which property failed.
        FormatPropertyValue(property, bag, tag, type);
        property.close();
    }
}

void WriteDetailedResult(const wchar_t* text, const fnd::WString& itemName, XmlElement& parent,
                         fnd::NString* report) {
    std::vector<uint32_t> positions;
    XmlElement result;
    result.openChild(parent, "DetailedResult");
    result.writeText(text, report ? &positions : nullptr);
    if (report && !positions.empty()) {
        XmlOutput out(*report, Encoding::kUtf8);
        for (uint32_t position : positions) {
            out.PutAscii("<InvalidChar item='", 19);
            // The item name comes from the client's locator arguments;
            // unescaped, a quote or "<" in it would break the debug section.
            out.PutEscaped(itemName.CStr(), fnd::WString::Measure(itemName.CStr()), nullptr);
            out.PutAscii("'  position='", 13);
            out.PutHex(position);
            out.PutAscii("'/>", 3);
        }
        out.Flush();
    }
    result.close();
}

void WriteUriList(XmlElement& parent, api::IkrSysEnumUris* uris) {
    XmlElement list;
    list.openChild(parent, "URIs");
    if (uris) {
        uint32_t fetched = 0;
        for (;;) {
            api::SysStringHolder uri;
            if (uris->Next(1, uri.Out(), &fetched) != 0) break;
            list.openContent();
            XmlElement item;
            item.openChild(list, "URI");
            item.writeText(uri.Get());
            item.close();
        }
    }
    list.close();
}

}  // namespace qel::xml
