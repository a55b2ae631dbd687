// The operations that find items, read their properties and change them.
#include <cstdint>
#include <new>

#include "api/ComPtr.h"
#include "api/Operations.h"
#include "api/PropertyBagCodec.h"
#include "foundation/IntegerText.h"
#include "foundation/Status.h"
#include "foundation/ThrowingStatus.h"
#include "xml/Serializers.h"

namespace qel::api {

namespace {

// The tag that carries an item's locator inside a bag.
constexpr PropertyTag kItemUriTag = 0x01000000;

// Request arguments carry numbers as hexadecimal text, so "1F" gives 31 and "10" gives 16, not
// ten.
uint32_t HexArgument(const WString& value) { return fnd::StringToInteger<uint32_t>(value, 16); }

// The bag's extended interface where it has one, else the bag itself: time
// values then fail when set, everything else still works.
ComPtr<IkrSysPropertyBag> ExtendedOrPlain(IkrSysPropertyBag* bag) {
    ComPtr<IkrSysPropertyBagEx> extended;
    // A QueryInterface success that still leaves the pointer empty counts as a refusal and falls
    // through to the plain bag.
    if (bag->QueryInterface(kIID_IkrSysPropertyBagEx, extended.OutVoid()) >= 0 && extended) {
        IkrSysPropertyBag* plain = extended.Get();
        plain->AddRef();
        return ComPtr<IkrSysPropertyBag>(plain);
    }
    // Without the extended interface the caller's own pointer is returned, with an added reference
    // so that the returned holder owns one of its own.
    bag->AddRef();
    return ComPtr<IkrSysPropertyBag>(bag);
}

}  // namespace

std::unique_ptr<PropertyTag[]> AllocateTagArray(uint32_t count, size_t arguments) {
    // Each tag is an argument of its own, so a count beyond the request's
    // arguments cannot be filled: the client does not get to size a block
    // it has not sent. On a 32-bit size_t a count above 0x3FFFFFFF would
    // also wrap into a small block that the reader then overruns.
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(PropertyTag);
    // With three arguments, a count of 4 already throws. A count of 0 passes, and new of zero
    // elements still returns a non-null pointer, so the check below does not fire.
    if (count > arguments || bytes > SIZE_MAX) throw std::bad_alloc();
    PropertyTag* tags = new (std::nothrow) PropertyTag[static_cast<size_t>(count)];
    // The nothrow form turns an allocation failure into the same std::bad_alloc as the size
    // checks, so callers map both to one status.
    if (!tags) throw std::bad_alloc();
    return std::unique_ptr<PropertyTag[]>(tags);
}

namespace {

// Writes a list element with one child per item the enumerator delivers,
// each item released before the next is asked for; an empty list comes out
// self-closed.
template <typename Item, typename Enumerator, typename WriteItem>
void WriteList(xml::XmlElement& parent, const char* name, Enumerator* items, WriteItem writeItem) {
    xml::XmlElement list;
    list.openChild(parent, name);
    if (items) {
        ComPtr<Item> item;
        uint32_t fetched = 0;
        // Any status other than 0, or a null item, stops the loop; `fetched` is not consulted.
        while (items->Next(1, item.Out(), &fetched) == 0 && item) {
            // Content is opened only once an item has arrived, which is how an empty list stays
            // self-closed.
            list.openContent();
            writeItem(list, item.Get());
        }
    }
    list.close();
}

}  // namespace

int32_t EnumSystemExperts(OperationContext& context) {
    ComPtr<IkrSysEnumExperts> experts;
    fnd::ThrowingStatus status;
    // A failing status leaves through the throwing holder before the list element exists; a
    // non-failing one is written as a list and returned.
    status = context.framework->EnumSystemExperts(context.locator.CStr(), experts.Out());

    WriteList<IkrSysExpertInfo>(context.fragment, "SystemExperts", experts.Get(),
                                [](xml::XmlElement& list, IkrSysExpertInfo* expert) {
                                    xml::WriteExpertInfo(list, expert);
                                });
    return status;
}

int32_t GetPropertiesOfItem(OperationContext& context) {
    ComPtr<IkrSysPropertyBag> bag;
    fnd::ThrowingStatus status;
    status = context.framework->GetPropertiesOfItem(context.locator.CStr(), bag.Out());
    xml::XmlElement element;
    element.openChild(context.fragment, "PropertyBag");
    // A tag count of 0 with no tag array asks for every property; a call that succeeds without a
    // bag leaves the element empty.
    if (bag) xml::WritePropertyBag(element, bag.Get(), 0, nullptr);
    element.close();
    return status;
}

int32_t SearchForItemNames(OperationContext& context) {
    ComPtr<IkrSysEnumUris> uris;
    fnd::ThrowingStatus status;
    status = context.framework->SearchForItemNames(context.locator.CStr(), uris.Out());
    // Only an exact 0 writes the list: a non-failing answer such as 1 for nothing found returns
    // with no output.
    if (status == fnd::kStatusOk) xml::WriteUriList(context.fragment, uris.Get());
    return status;
}

int32_t SearchForItemsAndProperties(OperationContext& context) {
    const WString* filterText = GetRequestVariable(context.args, L"FilterMode", false);
    const uint32_t filterMode = filterText ? HexArgument(*filterText) : 1;
    const WString* bagsText = GetRequestVariable(context.args, L"NbrBags", false);
    const uint32_t bagCount = bagsText ? HexArgument(*bagsText) : 0;
    // Only one filter bag can be decoded, since DecodePropertyBag reads only the arguments
    // numbered 0.
    if (bagCount > 1) throw static_cast<long>(fnd::kStatusFail);

    fnd::ThrowingStatus status;
    ComPtr<IkrSysPropertyBag> filter;
    if (bagCount == 1) {
        status = context.framework->CreatePropertyBag(filter.Out());
        // A non-failing create that still returns no bag is treated as a failure rather than
        // passed on as a null filter.
        if (!filter) throw static_cast<long>(fnd::kStatusFail);
        ComPtr<IkrSysPropertyBag> target = ExtendedOrPlain(filter.Get());
        // Filter mode 0 with no tag list makes the decoder set every numbered property, each
        // Tag_0_i with its Type_0_i and Value_0_i.
        DecodePropertyBag(context.args, target.Get(), 0, 0, nullptr);
    }

    ComPtr<IkrSysEnumPropertyBags> bags;
    status = context.framework->SearchForItemsAndProperties(context.locator.CStr(), filterMode, filter.Get(),
                                                            bags.Out());
    if (status != fnd::kStatusOk) return status;

    WriteList<IkrSysPropertyBag>(context.fragment, "PropertyBags", bags.Get(),
                                 [](xml::XmlElement& list, IkrSysPropertyBag* bag) {
                                     xml::XmlElement element;
                                     element.openChild(list, "PropertyBag");
                                     xml::WritePropertyBag(element, bag, 0, nullptr);
                                     element.close();
                                 });
    return status;
}

int32_t PopulateOrRefreshProperties(OperationContext& context) {
    ComPtr<IkrSysPropertyBag> bag;
    fnd::ThrowingStatus thrower;
    // A failure here is thrown before any argument is read or any output written.
    thrower = context.framework->GetPropertiesOfItem(context.locator.CStr(), bag.Out());
    const WString& allowAsync = *GetRequestVariable(context.args, L"AllowAsyncNotification", true);
    const uint32_t count = HexArgument(*GetRequestVariable(context.args, L"NbrTags", true));

    std::unique_ptr<PropertyTag[]> tags;
    try {
        tags = AllocateTagArray(count, context.args.size());
    } catch (const std::bad_alloc&) {
        // Thrown rather than returned: no PropertyBag element is open yet, so an oversized count
        // writes nothing.
        throw static_cast<long>(fnd::kStatusOutOfMemory);
    }

    int32_t status = fnd::kStatusOk;
    bool listRead = false;
    try {
        // Reads Tag_0 up to Tag_{count-1}; a missing one throws out of the block and leaves
        // listRead false.
        ReadTagList(context.args, count, tags.get());
        listRead = true;
        // A failure here is caught like one from reading the list, so the element is still
        // written, with listRead true.
        status = context.framework->PopulateOrRefreshProperties(bag.Get(), count, tags.get(), HexArgument(allowAsync));
    } catch (long thrown) {
        status = static_cast<int32_t>(thrown);
    } catch (const std::bad_alloc&) {
        status = fnd::kStatusOutOfMemory;
    }

    xml::XmlElement element;
    element.openChild(context.fragment, "PropertyBag");
    // A partly read list names no property reliably, and an empty filter
    // would select them all.
    if (bag && listRead) xml::WritePropertyBag(element, bag.Get(), count, tags.get());
    tags.reset();
    // Assigning the saved status to the throwing holder raises a failure only now, after the bag
    // has been written.
    thrower = status;
    element.close();
    return status;
}

int32_t RenameAlias(OperationContext& context) {
    const WString& name = *GetRequestVariable(context.args, L"ItemName", true);
    const uint32_t mode = HexArgument(*GetRequestVariable(context.args, L"RenameValidationMode", true));

    uint32_t conflict = 0;
    SysStringHolder first;
    SysStringHolder second;
    // The status is not checked: whatever the framework answers, the conflict flag (as hex) and
    // both URIs are written.
    const int32_t status =
        context.framework->RenameAlias(context.locator.CStr(), name.CStr(), mode, &conflict, first.Out(), second.Out());

    xml::XmlElement result;
    result.openChild(context.fragment, "RenameAliasResult");
    result.writeHexAttribute("conflictExisted", conflict);
    result.openContent();
    xml::XmlElement uris;
    uris.openChild(result, "URIs");
    uris.openContent();
    for (const SysStringHolder* text : {&first, &second}) {
        xml::XmlElement uri;
        uri.openChild(uris, "URI");
        uri.writeText(text->Get());
        uri.close();
    }
    uris.close();
    result.close();
    return status;
}

int32_t PersistPropertyChanges(OperationContext& context) {
    // NbrTags is read outside the try, so a missing count throws before anything is written; every
    // later failure is caught and returned after the output.
    const uint32_t count = HexArgument(*GetRequestVariable(context.args, L"NbrTags", true));

    int32_t status = fnd::kStatusOk;
    uint32_t requiresRestart = 0;
    SysStringHolder detail;
    try {
        // Allocated inside the try, so an oversized count becomes kStatusOutOfMemory through the
        // bad_alloc handler below.
        std::unique_ptr<PropertyTag[]> tags = AllocateTagArray(count, context.args.size());
        ReadTagList(context.args, count, tags.get());

        fnd::ThrowingStatus step;
        ComPtr<IkrSysPropertyBag> bag;
        step = context.framework->CreatePropertyBag(bag.Out());
        if (!bag) throw static_cast<long>(fnd::kStatusFail);
        ComPtr<IkrSysPropertyBagEx> extended;
        step = bag->QueryInterface(kIID_IkrSysPropertyBagEx, extended.OutVoid());
        // Persisting needs the extended interface for its change tracking; a bag without it fails
        // with kStatusNoInterface.
        if (!extended) throw static_cast<long>(fnd::kStatusNoInterface);

        // The untouched values first, so that change tracking sees only the
        // client's edits as changes.
        DecodePropertyBag(context.args, extended.Get(), 1, count, tags.get());
        // The item's locator is set before the reset, so it counts as an untouched value rather
        // than an edit.
        step = extended->SetString(kItemUriTag, context.locator.CStr());
        step = extended->ResetChangeTracking();
        // Mode 2 sets only the listed tags. With listed tags {A} and a bag carrying A and B, the
        // first pass set B, this one sets A, and only A is tracked as changed.
        DecodePropertyBag(context.args, extended.Get(), 2, count, tags.get());

        const WString* validateText = GetRequestVariable(context.args, L"ValidateOnly", false);
        const uint32_t validateOnly = validateText ? HexArgument(*validateText) : 0;
        status = context.framework->PersistChanges(extended.Get(), validateOnly, &requiresRestart, detail.Out());
    } catch (long thrown) {
        status = static_cast<int32_t>(thrown);
    } catch (const std::bad_alloc&) {
        status = fnd::kStatusOutOfMemory;
    }

    xml::XmlElement persisted;
    persisted.openChild(context.fragment, "PersistChanges");
    // requiresRestart stays 0 when a failure came before PersistChanges was called.
    persisted.writeHexAttribute("requiresRestart", requiresRestart);
    persisted.close();
    // Written after the element whatever the status, with the request's debug text passed along.
    xml::WriteDetailedResult(detail.Get(), context.locator, context.fragment, &context.debugText);
    return status;
}

}  // namespace qel::api
