// Fuzzes the property bag codec on the simulated framework's bags: from any
// numbered arguments it sets only the properties its filter lets through,
// and every value it sets reads back through its text as the same text.
//
// Input: one argument per line, "name=value". "FilterMode" and "NbrTags"
// (hexadecimal) with "Tag_0", "Tag_1", ... give the filter as an operation
// would read it.
#include <cwchar>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "api/ComPtr.h"
#include "api/PropertyBagCodec.h"
#include "foundation/Utf.h"
#include "xml/PropertyValue.h"

using namespace qel;
using api::ComPtr;

namespace {

ComPtr<api::IkrSysPropertyBag> NewBag() {
    static api::IkrSysFramework* framework = [] {
        fuzz::ScratchShare();
        api::IkrSysFramework* created = nullptr;
        FUZZ_CHECK(qelsysInstantiateFramework(&created) >= 0, "the simulated framework did not start");
        return created;
    }();
    ComPtr<api::IkrSysPropertyBag> bag;
    FUZZ_CHECK(framework->CreatePropertyBag(bag.Out()) >= 0 && bag, "no bag from the framework");
    return bag;
}

// The harness's own reading of the filter, bounded: the codec's is fuzzed.
uint32_t Hex(const api::ArgumentMap& args, const wchar_t* name, uint32_t limit) {
    const fnd::WString* text = api::FindArgument(args, name);
    return text ? static_cast<uint32_t>(std::min<unsigned long>(std::wcstoul(text->CStr(), nullptr, 16), limit)) : 0;
}

// Whether the codec read its arguments through; it refuses bad ones with a
// status or a conversion failure, and nothing else.
template <typename F>
bool Reads(F read) {
    try {
        return read(), true;
    } catch (long) {
    } catch (const fnd::exception::UnableToConvert&) {
    }
    return false;
}

// A value as the service writes it, in a "v" element of a UTF-8 document.
std::string Written(api::IkrSysPropertyBag* bag, api::PropertyTag tag, api::PropertyTypeCode type) {
    fnd::NString bytes;
    xml::XmlOutput out(bytes, xml::Encoding::kUtf8);
    xml::XmlElement element;
    element.openRoot(&out, "v");
    xml::FormatPropertyValue(element, bag, tag, type);
    element.close();
    out.Flush();
    return std::string(bytes.Data(), bytes.Length());
}

// The text a client reads back from such an element: its content with the
// five entities undone.
fnd::WString ClientText(const std::string& element) {
    if (element == "<v />") return fnd::WString();
    std::string text = element.substr(3, element.size() - 7);
    static const std::pair<std::string, char> kEntities[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    for (const auto& [entity, c] : kEntities)
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, entity.size(), 1, c);
    return fnd::Utf8ToWide(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    api::ArgumentMap args;
    for (std::string_view line : fuzz::Lines(fuzz::Bytes(data, size)))
        args[fuzz::Latin1(fuzz::Take(line, '='))] = fuzz::Latin1(line);
    const uint32_t filterMode = Hex(args, L"FilterMode", 2);
    std::vector<api::PropertyTag> listed(Hex(args, L"NbrTags", 16));
    const auto count = static_cast<uint32_t>(listed.size());
    if (!Reads([&] { api::ReadTagList(args, count, listed.data()); })) listed.clear();
    ComPtr<api::IkrSysPropertyBag> bag = NewBag();
    Reads([&] { api::DecodePropertyBag(args, bag.Get(), filterMode, uint32_t(listed.size()), listed.data()); });

    ComPtr<api::IkrSysEnumTags> tags;
    FUZZ_CHECK(bag->EnumPropertyTags(tags.Out()) >= 0 && tags, "the bag lists no tags");
    api::PropertyTag tag = 0;
    for (uint32_t fetched = 0; tags->Next(1, &tag, &fetched) == 0 && fetched == 1;) {
        const bool isListed = std::find(listed.begin(), listed.end(), tag) != listed.end();
        FUZZ_CHECK(filterMode == 0 || isListed == (filterMode == 2), "set a property that the filter keeps out");
        api::PropertyTypeCode type = 0;
        FUZZ_CHECK(bag->GetPropertyType(tag, &type) >= 0, "a listed tag has no type");
        const std::string written = Written(bag.Get(), tag, type);
        ComPtr<api::IkrSysPropertyBag> copy = NewBag();
        FUZZ_CHECK(api::SetPropertyFromText(ClientText(written), fnd::WString(L"00010001"), copy.Get(), tag, type) >= 0 &&
                       Written(copy.Get(), tag, type) == written,
                   "a value changed through its own text");
    }
    return 0;
}
