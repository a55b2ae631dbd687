// In-process fakes of the framework's objects for the operation tests: each
// counts its references and logs the calls it receives, and the framework
// the dispatcher finds forwards to whichever fake a test installs.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/ArgumentMap.h"
#include "api/Framework.h"
#include "foundation/Status.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qel::api::testing {

// Copies exactly Length() characters starting at CStr(), so the result does not depend on a
// terminator and can be compared with std::wstring values in EXPECT_EQ.
inline std::wstring Std(const WString& s) { return std::wstring(s.CStr(), s.Length()); }

/// Strings the fakes hand out; the receiver must free each of them, which
/// the leak check of the sanitizer build verifies.
inline int g_stringsHandedOut = 0;
// Every text output of the fakes goes through here, so g_stringsHandedOut counts them. The length
// is passed explicitly, which keeps control characters such as those in persistDetail intact.
inline SysString HandOut(const std::wstring& text) {
    ++g_stringsHandedOut;
    return SysStringAllocLen(text.c_str(), static_cast<uint32_t>(text.size()));
}

// Does nothing outside the address-sanitizer build. Inside it, a recoverable check reports leaks
// without ending the process, so the remaining assertions of the test still run.
inline void ExpectNoLeaks() {
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a received string or object was not freed";
#endif
}

/// Reference counting shared by all fakes. A fake starts with the number of
/// references its creator holds (0 for one handed out by another fake).
template <typename Interface>
class Counted : public Interface {
public:
    // Public so tests can read it. ExpectAllReleased requires it to be back at 0 once a request
    // has finished.
    int refs = 0;
    // Returns the new count, in the style of reference-counted interfaces.
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    // Never deletes anything, because each fake is a member or a local of the test and the test
    // owns its lifetime. An extra release is flagged and still decremented, so the count goes
    // negative and a later ExpectAllReleased fails as well.
    uint32_t Release() override {
        EXPECT_GT(refs, 0) << "released more often than referenced";
        return static_cast<uint32_t>(--refs);
    }
    // The output is cleared first, so a refused query leaves null. IUnknown is always answered;
    // any other iid depends on Offers. A successful query adds a reference that the caller must
    // release.
    int32_t QueryInterface(const Guid& iid, void** out) override {
        *out = nullptr;
        if (iid == kIID_IUnknown || Offers(iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return fnd::kStatusOk;
        }
        return fnd::kStatusNoInterface;
    }

protected:
    // With this default, a fake answers only IUnknown unless a subclass names further interfaces.
    virtual bool Offers(const Guid&) const { return false; }
};

// One record serves every type code. The getters read only the field that belongs to the call:
// `integer` for both integer sizes, `unsignedValue`, `real`, `guid`, `text`, `time` for
// timestamps, and `fields` for date-time.
struct FakeProperty {
    PropertyTag tag = 0;
    // A property added without a type is therefore read as a one-size integer.
    PropertyTypeCode type = kTypeInteger1;
    int32_t integer = 0;
    uint32_t unsignedValue = 0;
    double real = 0.0;
    Guid guid{};
    std::wstring text;
    AbsTime time{};
    DateTimeFields fields{};
};

// Each Next call hands out at most one tag, whatever count is asked for, and sets `fetched` to 1.
// At the end it returns kStatusFalse and leaves the outputs untouched.
class FakeEnumTags final : public Counted<IkrSysEnumTags> {
public:
    std::vector<PropertyTag> tags;
    // The cursor is reset by FakeBag::EnumPropertyTags, so each enumeration starts from the first
    // tag.
    size_t next = 0;
    int32_t Next(uint32_t, PropertyTag* out, uint32_t* fetched) override {
        if (next >= tags.size()) return fnd::kStatusFalse;
        *out = tags[next++];
        *fetched = 1;
        return fnd::kStatusOk;
    }
};

/// A property bag with the extended interface unless `extended` is cleared.
/// Every setter appends "<kind> <tag hex> <value>" to `log`.
class FakeBag final : public Counted<IkrSysPropertyBagEx> {
public:
    // Cleared by the legacy-bag and "no extended bag" tests, so that a query for the extended
    // interface answers kStatusNoInterface.
    bool extended = true;
    std::vector<FakeProperty> properties;
    std::vector<std::wstring> log;
    // A member rather than a new object, so its reference count survives the request and
    // ExpectAllReleased can check it for `item` and `created`.
    FakeEnumTags tagEnumerator;
    // A getter for this tag still writes its value before it fails, and a setter still logs before
    // it fails.
    PropertyTag failingTag = 0xFFFFFFFF;  // its getters (and setters) fail
    // Tests compare the dispatcher's status with this member rather than with a literal, so the
    // value can change without touching them.
    int32_t failure = fnd::Status(0x8ABC0001u);

    // The returned reference is only valid until the next Add, because push_back may reallocate.
    // Callers therefore assign a field in the same expression.
    FakeProperty& Add(PropertyTag tag, PropertyTypeCode type) {
        properties.push_back(FakeProperty{});
        properties.back().tag = tag;
        properties.back().type = type;
        return properties.back();
    }

    // Rebuilds the tag list from `properties` on every call, in the order they were added, and
    // rewinds the cursor. Repeated requests on the same fake therefore see all tags, in insertion
    // order. The AddRef balances the release the receiver owes.
    int32_t EnumPropertyTags(IkrSysEnumTags** out) override {
        tagEnumerator.tags.clear();
        tagEnumerator.next = 0;
        for (const FakeProperty& p : properties) tagEnumerator.tags.push_back(p.tag);
        tagEnumerator.AddRef();
        *out = &tagEnumerator;
        return fnd::kStatusOk;
    }
    // An unknown tag yields type 0 and kStatusFail. The failing tag is not consulted here, so the
    // type query of a failing property still succeeds, and its tag and type can be written before
    // the value query fails.
    int32_t GetPropertyType(PropertyTag tag, PropertyTypeCode* type) override {
        const FakeProperty* p = Find(tag);
        *type = p ? p->type : 0;
        return p ? fnd::kStatusOk : fnd::kStatusFail;
    }
    // The log entry is "<kind> <hex tag> <decimal value>". For example, SetInteger1(0x2001, -5)
    // logs "I1 2001 -5", the first entry the persist test expects.
    int32_t SetInteger1(PropertyTag tag, int32_t v) override { return Set(L"I1", tag, std::to_wstring(v)); }
    int32_t SetInteger2(PropertyTag tag, int32_t v) override { return Set(L"I2", tag, std::to_wstring(v)); }
    int32_t SetUnsigned(PropertyTag tag, uint32_t v) override { return Set(L"U", tag, std::to_wstring(v)); }
    // std::to_wstring of a double uses six decimals, so 0.5 is logged as "0.500000".
    int32_t SetDouble(PropertyTag tag, double v) override { return Set(L"D", tag, std::to_wstring(v)); }
    int32_t SetGuid(PropertyTag tag, Guid v) override { return Set(L"G", tag, Std(v.ToString())); }
    int32_t SetString(PropertyTag tag, const wchar_t* v) override { return Set(L"S", tag, v); }
    // Logs fraction and seconds separated by "/". A zero timestamp appears as "T 2008 0/0" in the
    // filter test.
    int32_t SetTimestamp(PropertyTag tag, const AbsTime* v) override {
        return Set(L"T", tag, std::to_wstring(v->fraction) + L"/" + std::to_wstring(v->seconds));
    }
    // Logging the reset into the same list as the setters lets a test see which values were set
    // before change tracking restarted and which after.
    int32_t ResetChangeTracking() override {
        log.push_back(L"reset");
        return resetStatus;
    }
    int32_t resetStatus = fnd::kStatusOk;

    // Both integer sizes read the same `integer` field.
    int32_t GetInteger1(PropertyTag tag, int32_t* v) override { return Get(tag, [&](auto& p) { *v = p.integer; }); }
    int32_t GetInteger2(PropertyTag tag, int32_t* v) override { return Get(tag, [&](auto& p) { *v = p.integer; }); }
    int32_t GetUnsigned(PropertyTag tag, uint32_t* v) override {
        return Get(tag, [&](auto& p) { *v = p.unsignedValue; });
    }
    int32_t GetDouble(PropertyTag tag, double* v) override { return Get(tag, [&](auto& p) { *v = p.real; }); }
    int32_t GetGuid(PropertyTag tag, Guid* v) override { return Get(tag, [&](auto& p) { *v = p.guid; }); }
    // A fresh string is handed out on every call, and the receiver must free it. This is what
    // ExpectNoLeaks checks after the property tests.
    int32_t GetString(PropertyTag tag, SysString* v) override {
        return Get(tag, [&](auto& p) { *v = HandOut(p.text); });
    }
    // Reads `fields`, while GetTimestamp reads `time`. The legacy-bag test fills `fields`.
    int32_t GetDateTime(PropertyTag tag, DateTimeFields* v) override {
        return Get(tag, [&](auto& p) { *v = p.fields; });
    }
    int32_t GetTimestamp(PropertyTag tag, AbsTime* v) override { return Get(tag, [&](auto& p) { *v = p.time; }); }

protected:
    // The base bag interface is always offered, and the extended one only while `extended` is set.
    // IUnknown is answered by Counted itself.
    bool Offers(const Guid& iid) const override {
        return iid == kIID_IkrSysPropertyBag || (extended && iid == kIID_IkrSysPropertyBagEx);
    }

private:
    // Linear scan in which the first match wins, so a duplicated tag always resolves to the
    // property added first.
    const FakeProperty* Find(PropertyTag tag) const {
        for (const FakeProperty& p : properties)
            if (p.tag == tag) return &p;
        return nullptr;
    }
    // A missing tag returns kStatusFail without calling `read`. Otherwise the value is written
    // before the failing-tag check, so a failing getter still fills its output and, for strings,
    // still hands out a string that must be freed.
    template <typename F>
    int32_t Get(PropertyTag tag, F read) {
        const FakeProperty* p = Find(tag);
        if (!p) return fnd::kStatusFail;
        read(*p);
        return tag == failingTag ? failure : fnd::kStatusOk;
    }
    // The tag is formatted in uppercase hex with no prefix or padding, and 16 characters hold any
    // 32-bit value. The log entry is appended before the status is chosen, so a failing setter
    // still shows up in `log`.
    int32_t Set(const wchar_t* kind, PropertyTag tag, const std::wstring& value) {
        wchar_t hex[16];
        std::swprintf(hex, 16, L"%X", tag);
        log.push_back(std::wstring(kind) + L" " + hex + L" " + value);
        return tag == failingTag ? failure : fnd::kStatusOk;
    }
};

// `items` holds pointers the enumerator does not own. Each Next adds a reference to the element it
// hands out, and the receiver must release it; the filter test checks this with `first.refs` and
// `second.refs`.
template <typename Interface, typename Element>
class FakeEnumerator final : public Counted<Interface> {
public:
    std::vector<Element*> items;
    size_t next = 0;
    int32_t Next(uint32_t, Element** out, uint32_t* fetched) override {
        if (next >= items.size()) return fnd::kStatusFalse;
        *out = items[next++];
        (*out)->AddRef();
        *fetched = 1;
        return fnd::kStatusOk;
    }
};
using FakeEnumBags = FakeEnumerator<IkrSysEnumPropertyBags, IkrSysPropertyBag>;

// Like FakeEnumTags, one entry per Next call. Each entry is a newly handed-out string that the
// receiver must free.
class FakeEnumUris final : public Counted<IkrSysEnumUris> {
public:
    std::vector<std::wstring> uris;
    size_t next = 0;
    int32_t Next(uint32_t, SysString* out, uint32_t* fetched) override {
        if (next >= uris.size()) return fnd::kStatusFalse;
        *out = HandOut(uris[next++]);
        *fetched = 1;
        return fnd::kStatusOk;
    }
};

/// Bytes the process's malloc has handed out and not taken back.
inline size_t HeapInUse() {
    // With glibc's mallinfo2, `uordblks` counts bytes in use in heap chunks and `hblkhd` counts
    // bytes in separately mapped blocks. Their sum covers both kinds of allocation.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

/// Firmware and diagnostics: each call is logged with its arguments and
/// answers `status`; text outputs are handed out even on failure, because
/// the caller owns whatever it receives.
class FakeFirmware final : public Counted<IkrSysFirmware> {
public:
    // Every call answers this status. Its text outputs are still written when the status is a
    // failure.
    int32_t status = fnd::kStatusOk;
    std::wstring detail = L"ok";
    std::wstring version = L"5.1 <beta>";
    // The three values CheckFirmwareStatus writes to its state, percent and restart outputs.
    uint32_t state = 2, percent = 100, restart = 1;
    std::vector<std::wstring> log;
    // Holds at most 64 bytes, however large the image is.
    std::vector<uint8_t> imageBytes;  // the first 64 bytes of the image
    size_t heapInUseAtCall = 0;       // malloc's bytes in use while the image is handed over
    // Not covered by ExpectAllReleased. A test that sets `keepImage` must release this reference
    // itself.
    IkrSysBinaryImage* keptImage = nullptr;  // set: the fake keeps a reference
    bool keepImage = false;

    // Logs "begin <locator> <stop> <length>" with both numbers in decimal.
    int32_t BeginFirmwareChange(const wchar_t* locator, uint32_t stop, uint32_t length, SysString* out) override {
        log.push_back(L"begin " + std::wstring(locator) + L" " + std::to_wstring(stop) + L" " +
                      std::to_wstring(length));
        *out = HandOut(detail);
        return status;
    }
    // The image is read while the call is in progress: its size and data are expected to succeed,
    // and the heap is measured while the caller still holds the image.
    int32_t UpdateFirmwareImage(const wchar_t* locator, const wchar_t* token, uint32_t overwrite,
                                const wchar_t* clientName, IkrSysBinaryImage* image) override {
        uint32_t size = 0;
        const uint8_t* data = nullptr;
        EXPECT_EQ(image->GetSize(&size), 0);
        EXPECT_EQ(image->GetData(&data), 0);
        // std::min caps the copy at 64 bytes, so a smaller image is copied whole.
        imageBytes.assign(data, data + std::min<uint32_t>(size, 64));
        heapInUseAtCall = HeapInUse();
        // The reference is added before the pointer is stored, so the caller's own release cannot
        // bring the image's count to zero while the fake still points at it.
        if (keepImage) {
            image->AddRef();
            keptImage = image;
        }
        // The logged size is the full image size, not the number of bytes copied into
        // `imageBytes`.
        log.push_back(L"image " + std::wstring(locator) + L" " + token + L" " + std::to_wstring(overwrite) + L" " +
                      clientName + L" " + std::to_wstring(size));
        return status;
    }
    int32_t UpdateFirmwareVersion(const wchar_t* locator, const wchar_t* token, uint32_t overwrite,
                                  const wchar_t* v) override {
        log.push_back(L"version " + std::wstring(locator) + L" " + token + L" " + std::to_wstring(overwrite) + L" " +
                      v);
        return status;
    }
    int32_t EraseFirmware(const wchar_t* locator, const wchar_t* token) override {
        log.push_back(L"erase " + std::wstring(locator) + L" " + token);
        return status;
    }
    // All four outputs are written on every call, including failing ones, and the version string
    // must always be freed.
    int32_t CheckFirmwareStatus(const wchar_t* locator, uint32_t* s, uint32_t* p, uint32_t* r,
                                SysString* v) override {
        log.push_back(L"check " + std::wstring(locator));
        *s = state;
        *p = percent;
        *r = restart;
        *v = HandOut(version);
        return status;
    }
};

// Follows FakeFirmware: each call is logged, answers `status`, and hands out `detail` where there
// is a text output.
class FakeDiagnostics final : public Counted<IkrSysDiagnostics> {
public:
    int32_t status = fnd::kStatusOk;
    std::wstring detail = L"passed";
    std::vector<std::wstring> log;
    int32_t Reset(const wchar_t* locator, uint32_t mode) override {
        log.push_back(L"reset " + std::wstring(locator) + L" " + std::to_wstring(mode));
        return status;
    }
    int32_t SelfTest(const wchar_t* locator, uint32_t mode, SysString* out) override {
        log.push_back(L"test " + std::wstring(locator) + L" " + std::to_wstring(mode));
        *out = HandOut(detail);
        return status;
    }
    int32_t SelfCalibrate(const wchar_t* locator, SysString* out) override {
        log.push_back(L"calibrate " + std::wstring(locator));
        *out = HandOut(detail);
        return status;
    }
};

/// The framework: each call logs "<call> <locator>" and answers from its
/// public members. Bags it creates come from `created`.
class FakeFramework final : public Counted<IkrSysFramework> {
public:
    // Members of the framework and reached only through its QueryInterface, so their reference
    // counts are checked by ExpectAllReleased.
    FakeFirmware firmware;
    FakeDiagnostics diagnostics;
    // Clearing either flag makes the query for that interface fall through to Counted, which
    // answers kStatusNoInterface.
    bool offersFirmware = true, offersDiagnostics = true;
    std::vector<std::wstring> log;

    int32_t searchStatus = fnd::kStatusOk;
    // Keeps its initial value until a search records the mode it was given.
    uint32_t searchFilterMode = 0xDEAD;
    bool searchHadFilter = false;
    // Handed out by every search. The fake never rewinds its cursor, so tests that search again
    // reset `bags.next` themselves.
    FakeEnumBags bags;
    // Likewise never rewound by the fake. The names test moves `uris.next` to choose between an
    // empty and a full list.
    FakeEnumUris uris;
    int32_t namesStatus = fnd::kStatusOk;
    // PopulateOrRefreshProperties expects to be given this same bag back.
    FakeBag item;  // GetPropertiesOfItem
    int32_t itemStatus = fnd::kStatusOk;
    // PersistChanges expects to be given this same bag back. Its log records the order of the
    // setters and the reset.
    FakeBag created;  // CreatePropertyBag
    int32_t createStatus = fnd::kStatusOk;
    int32_t populateStatus = fnd::kStatusOk;
    std::vector<PropertyTag> populatedTags;
    uint32_t populateAsync = 0xDEAD;
    uint32_t conflict = 1;
    // The apostrophe and angle brackets reach the body as &apos;, &lt; and &gt;, as the rename
    // test expects.
    std::wstring uri1 = L"//localhost/P/a'b", uri2 = L"//localhost/P/<c>";
    int32_t renameStatus = fnd::kStatusOk;
    std::wstring renameArgs;
    int32_t persistStatus = fnd::kStatusOk;
    uint32_t persistRestart = 1, persistValidate = 0xDEAD;
    std::wstring persistDetail = L"saved";
    // A copy taken inside PersistChanges, so it keeps the order as it stood when the persist call
    // was made.
    std::vector<std::wstring> persistedLog;  // the bag's log when persisted

    // The enumerator is handed out with a reference even when `searchStatus` is a failure, so the
    // dispatcher must release it on every path for ExpectAllReleased to pass.
    int32_t SearchForItemsAndProperties(const wchar_t* locator, uint32_t mode, IkrSysPropertyBag* filter,
                                        IkrSysEnumPropertyBags** out) override {
        log.push_back(L"search " + std::wstring(locator));
        searchFilterMode = mode;
        searchHadFilter = filter != nullptr;
        bags.AddRef();
        *out = &bags;
        return searchStatus;
    }
    // As with searches, the reference is added whatever `namesStatus` is.
    int32_t SearchForItemNames(const wchar_t* locator, IkrSysEnumUris** out) override {
        log.push_back(L"names " + std::wstring(locator));
        uris.AddRef();
        *out = &uris;
        return namesStatus;
    }
    // The bag is handed out with a reference even when `itemStatus` fails, which the first part of
    // the failure test relies on.
    int32_t GetPropertiesOfItem(const wchar_t* locator, IkrSysPropertyBag** out) override {
        log.push_back(L"get " + std::wstring(locator));
        item.AddRef();
        *out = &item;
        return itemStatus;
    }
    // The output is cleared before returning, so a caller that releases a non-null result has
    // nothing to release.
    int32_t EnumSystemExperts(const wchar_t*, IkrSysEnumExperts** out) override {
        *out = nullptr;
        return fnd::kStatusNotImplemented;
    }
    int32_t SetNotificationHandler(const wchar_t*, IkrSysNotificationHandler*, uint32_t) override {
        return fnd::kStatusNotImplemented;
    }
    // Does not add a reference to the bag. It only checks that the bag is `item` and copies
    // `count` tags in request order.
    int32_t PopulateOrRefreshProperties(IkrSysPropertyBag* bag, uint32_t count, const PropertyTag* tags,
                                        uint32_t async) override {
        log.push_back(L"populate");
        EXPECT_EQ(bag, static_cast<IkrSysPropertyBag*>(&item));
        populatedTags.assign(tags, tags + count);
        populateAsync = async;
        return populateStatus;
    }
    // The reference is added whatever `createStatus` is, so a failing create still requires a
    // release.
    int32_t CreatePropertyBag(IkrSysPropertyBag** out) override {
        log.push_back(L"create");
        created.AddRef();
        *out = &created;
        return createStatus;
    }
    // Records its arguments in `renameArgs` instead of `log`. Both URIs are handed out whatever
    // the status, so they must be freed on failure too.
    int32_t RenameAlias(const wchar_t* locator, const wchar_t* name, uint32_t mode, uint32_t* c, SysString* a,
                        SysString* b) override {
        renameArgs = std::wstring(locator) + L" " + name + L" " + std::to_wstring(mode);
        *c = conflict;
        *a = HandOut(uri1);
        *b = HandOut(uri2);
        return renameStatus;
    }
    // Checks that the bag is `created` and snapshots its log before returning. The restart flag
    // and the detail string are written even when `persistStatus` fails.
    int32_t PersistChanges(IkrSysPropertyBag* bag, uint32_t validate, uint32_t* restart, SysString* detail) override {
        log.push_back(L"persist");
        EXPECT_EQ(bag, static_cast<IkrSysPropertyBag*>(&created));
        persistedLog = created.log;
        persistValidate = validate;
        *restart = persistRestart;
        *detail = HandOut(persistDetail);
        return persistStatus;
    }

    /// Every object handed out has been released again.
    void ExpectAllReleased() const {
        // The framework's own count and `keptImage` are not checked. Only objects handed out
        // during a request are.
        EXPECT_EQ(item.refs, 0);
        EXPECT_EQ(item.tagEnumerator.refs, 0);
        EXPECT_EQ(created.refs, 0);
        EXPECT_EQ(created.tagEnumerator.refs, 0);
        EXPECT_EQ(bags.refs, 0);
        EXPECT_EQ(uris.refs, 0);
        EXPECT_EQ(firmware.refs, 0);
        EXPECT_EQ(diagnostics.refs, 0);
    }

protected:
    // Combined with Counted, the framework itself answers IUnknown and IkrSysFramework.
    bool Offers(const Guid& iid) const override { return iid == kIID_IkrSysFramework; }

public:
    // Firmware and diagnostics are separate objects, so a successful query adds the reference to
    // that member rather than to the framework. A disabled or unknown iid falls through to
    // Counted.
    int32_t QueryInterface(const Guid& iid, void** out) override {
        *out = nullptr;
        if (iid == kIID_IkrSysFirmware && offersFirmware) {
            firmware.AddRef();
            *out = static_cast<IkrSysFirmware*>(&firmware);
            return fnd::kStatusOk;
        }
        if (iid == kIID_IkrSysDiagnostics && offersDiagnostics) {
            diagnostics.AddRef();
            *out = static_cast<IkrSysDiagnostics*>(&diagnostics);
            return fnd::kStatusOk;
        }
        return Counted<IkrSysFramework>::QueryInterface(iid, out);
    }
};

/// Installs `fake` as the framework the dispatcher finds (for the life of
/// this object) and runs requests through the dispatcher.
class Dispatch {
public:
    explicit Dispatch(FakeFramework& fake);
    ~Dispatch();

    // `debug` is kept apart from `body`. The persist test finds the InvalidChar elements there.
    struct Result {
        int32_t status = 0;
        bool thrown = false;
        std::wstring body;
        std::wstring debug;
    };
    /// Runs `args` ("Key", "Value" pairs) through the given mapping. A thrown
    /// status is caught and reported with `thrown` set.
    Result Run(std::initializer_list<std::pair<const wchar_t*, std::wstring>> args, bool authenticated = true,
               bool firmware = true);
    // Used when a test must add or erase keys, for example ValidateOnly or Tag_0, before
    // dispatching.
    Result Run(const ArgumentMap& args, bool authenticated = true, bool firmware = true);
};

}  // namespace qel::api::testing
