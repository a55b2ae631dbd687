// The item and property operations through the dispatcher, against fake
// framework objects: exact bodies, statuses, and every reference released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeFramework.h"
#include "foundation/Status.h"

namespace qel::api::testing {
namespace {

// The generic failure status, expected wherever the dispatcher itself rejects a request.
constexpr int32_t kFail = fnd::kStatusFail;
// A status only the fakes produce, so seeing it in `r.status` shows the framework's answer was
// passed through unchanged.
const int32_t kBroken = fnd::Status(0x8ABC0042u);

// A bag holding one property of each type, in an order the output keeps.
void FillMixed(FakeBag& bag) {
    // The tags 2001 to 2008 cover type codes 1 to 7 in ascending order, and kMixedProperties lists
    // them in the same order.
    bag.Add(0x2001, kTypeInteger1).integer = -1;
    bag.Add(0x2002, kTypeInteger2).integer = 7;
    // Expected as 4294967295, so the unsigned value must not be printed as -1.
    bag.Add(0x2003, kTypeUnsigned).unsignedValue = 0xFFFFFFFFu;
    bag.Add(0x2004, kTypeDouble).real = 0.5;
    // Every field has leading zeros, which the expected text keeps, so the GUID must be written
    // zero-padded.
    bag.Add(0x2005, kTypeGuid).guid = Guid{0x00A1B2C3, 0x0D4E, 0x00F5, {6, 0xA7, 0xB8, 9, 0xCA, 0xDB, 0xEC, 0x0F}};
    // Each markup character here appears escaped in the expected body.
    bag.Add(0x2006, kTypeString).text = L"<a & 'b'>";
    // An empty string gives a self-closing element with no value text.
    bag.Add(0x2007, kTypeString);
    // Expected as "0 0 E0000000 0": four space-separated fields, with the nonzero part written in
    // hex.
    bag.Add(0x2008, kTypeTime).time = AbsTime{0, 0xE0000000};
}

// The tag is written in hex without prefix, the type as its decimal code, and values in the forms
// noted in FillMixed.
const std::wstring kMixedProperties =
    L"<Property tag='2001' type='1'>-1</Property>"
    L"<Property tag='2002' type='2'>7</Property>"
    L"<Property tag='2003' type='3'>4294967295</Property>"
    L"<Property tag='2004' type='4'>0.500000</Property>"
    L"<Property tag='2005' type='5'>{00A1B2C3-0D4E-00F5-06A7-B809CADBEC0F}</Property>"
    L"<Property tag='2006' type='6'>&lt;a &amp; &apos;b&apos;&gt;</Property>"
    L"<Property tag='2007' type='6' />"
    L"<Property tag='2008' type='7'>0 0 E0000000 0</Property>";

// RequestToken and DiagnosticMode are supplied for every case, so an empty body and no logged call
// show that the mapping check came before anything else.
TEST(Dispatcher, RefusesOperationsThroughTheWrongMapping) {
    struct Case {
        const wchar_t* function;
        bool authenticated, firmware;
    } cases[] = {
        {L"PerformDeviceReset", false, true},  {L"DiagnosticSelfTest", false, true},
        {L"DiagnosticSelfCalibrate", false, false}, {L"RenameAlias", false, true},
        {L"PersistPropertyChanges", false, false}, {L"BeginFirmwareChange", true, false},
        {L"UpdateFirmwareVersion", true, false}, {L"UpdateFirmwareImage", false, false},
        {L"EraseFirmware", true, false},
    };
    FakeFramework fake;
    Dispatch dispatch(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        auto r = dispatch.Run({{L"Function", c.function}, {L"RequestToken", L"t"}, {L"DiagnosticMode", L"1"}},
                              c.authenticated, c.firmware);
        EXPECT_TRUE(r.thrown);
        EXPECT_EQ(r.status, fnd::kStatusWrongMapping);
        EXPECT_EQ(r.body, L"");
    }
    // No framework, firmware or diagnostics call was made for any of the refused requests.
    EXPECT_TRUE(fake.log.empty());
    EXPECT_TRUE(fake.firmware.log.empty());
    EXPECT_TRUE(fake.diagnostics.log.empty());
    fake.ExpectAllReleased();
}

// The expected status is kFail, not the kStatusNotImplemented that the fake's
// SetNotificationHandler would answer.
TEST(Dispatcher, NotificationOperationsAreNotAvailable) {
    FakeFramework fake;
    Dispatch dispatch(fake);
    for (const wchar_t* name : {L"RegisterNotifications", L"WaitForNotification", L"UnregisterNotifications"}) {
        auto r = dispatch.Run({{L"Function", name}, {L"Context", L"1"}});
        EXPECT_TRUE(r.thrown);
        EXPECT_EQ(r.status, kFail) << name;
    }
}

TEST(GetPropertiesOfItem, WritesEveryPropertyInItsTextForm) {
    FakeFramework fake;
    FillMixed(fake.item);
    Dispatch dispatch(fake);
    // The lowercase key and function name still select the operation, and the log shows the
    // locator built as //localhost/<Plugins>/<Items>.
    auto r = dispatch.Run({{L"function", L"getpropertiesofitem"}, {L"Plugins", L"P"}, {L"Items", L"I"}});
    EXPECT_FALSE(r.thrown);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, L"<PropertyBag>" + kMixedProperties + L"</PropertyBag>");
    EXPECT_EQ(fake.log, std::vector<std::wstring>{L"get //localhost/P/I"});
    fake.ExpectAllReleased();
    // Passes only if every string handed out by GetString was freed.
    ExpectNoLeaks();
}

TEST(GetPropertiesOfItem, LegacyBagTimeBefore1904IsZero) {
    FakeFramework fake;
    // Without the extended interface, the time value is read from `fields` instead of `time`.
    fake.item.extended = false;
    // A date one second before 1904 is expected to be written as four zero fields.
    fake.item.Add(0x7, kTypeTime).fields = DateTimeFields{1903, 12, 31, 23, 59, 59};
    Dispatch dispatch(fake);
    auto r = dispatch.Run({{L"Function", L"GetPropertiesOfItem"}});
    EXPECT_EQ(r.body, L"<PropertyBag><Property tag='7' type='7'>0 0 0 0</Property></PropertyBag>");
    fake.ExpectAllReleased();
}

TEST(GetPropertiesOfItem, FailuresAreThrownAndReleaseTheBag) {
    FakeFramework fake;
    Dispatch dispatch(fake);
    // The bag is still handed out with a reference, so ExpectAllReleased shows it was released on
    // the failure path.
    fake.itemStatus = kBroken;
    auto r = dispatch.Run({{L"Function", L"GetPropertiesOfItem"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);
    EXPECT_EQ(r.body, L"");
    fake.ExpectAllReleased();

    // A failing value query keeps the properties written before it, and its
    // own tag and type show which one failed.
    fake.itemStatus = 0;
    // The middle property fails on its value query. The first is written in full, the middle only
    // as a self-closing element carrying its hex tag 2001000 and type 6, and the third never
    // appears.
    fake.item.Add(0x1, kTypeInteger1).integer = 5;
    fake.item.Add(0x2001000, kTypeString).text = L"lost";
    fake.item.Add(0x3, kTypeInteger1);
    fake.item.failingTag = 0x2001000;
    r = dispatch.Run({{L"Function", L"GetPropertiesOfItem"}});
    // The bag's own failure status is passed through, not replaced by kFail.
    EXPECT_EQ(r.status, fake.item.failure);
    EXPECT_EQ(r.body, L"<PropertyBag><Property tag='1' type='1'>5</Property>"
                      L"<Property tag='2001000' type='6' /></PropertyBag>");

    // An unknown type code fails the whole list, at its own element.
    fake.item.failingTag = 0xFFFFFFFF;
    // Codes 0 and 8 lie outside the codes 1 to 7 that FillMixed covers. Each is written into the
    // element and then ends the list with kFail.
    for (uint32_t type : {0u, 8u}) {
        fake.item.properties[1].type = type;
        r = dispatch.Run({{L"Function", L"GetPropertiesOfItem"}});
        EXPECT_EQ(r.status, kFail);
        EXPECT_EQ(r.body, L"<PropertyBag><Property tag='1' type='1'>5</Property><Property tag='2001000' type='" +
                              std::to_wstring(type) + L"' /></PropertyBag>");
    }
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

TEST(SearchForItemNames, ListsEscapedNamesOnlyWhenFound) {
    FakeFramework fake;
    fake.uris.uris = {L"//localhost/a", L"//localhost/<b>&'c'"};
    Dispatch dispatch(fake);
    // With empty Plugins and Items, the locator is just "//localhost", with no trailing
    // separators.
    auto r = dispatch.Run({{L"Function", L"SearchForItemNames"}, {L"Plugins", L""}, {L"Items", L""}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, L"<URIs><URI>//localhost/a</URI><URI>//localhost/&lt;b&gt;&amp;&apos;c&apos;</URI></URIs>");
    EXPECT_EQ(fake.log.back(), L"names //localhost");

    // The cursor is left at the end of the two entries, so the enumerator yields nothing and the
    // list is written as "<URIs />".
    fake.uris.next = 2;
    r = dispatch.Run({{L"Function", L"SearchForItemNames"}});
    EXPECT_EQ(r.body, L"<URIs />");

    // kStatusFalse (1) is returned without a throw and with an empty body, even though the rewound
    // enumerator would have entries.
    fake.namesStatus = fnd::kStatusFalse;
    fake.uris.next = 0;
    r = dispatch.Run({{L"Function", L"SearchForItemNames"}});
    EXPECT_FALSE(r.thrown);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.body, L"");

    fake.namesStatus = kBroken;
    r = dispatch.Run({{L"Function", L"SearchForItemNames"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

// Expected modes: 1 when FilterMode is absent, 0 when it is empty, and 0x1F when it is given in
// hex. A filter bag is passed whenever NbrBags is 1, even with zero tags, but not for NbrBags 0.
TEST(SearchForItemsAndProperties, FilterModeAndBagCount) {
    struct Case {
        std::vector<std::pair<const wchar_t*, std::wstring>> args;
        uint32_t mode;
        bool filter;
    } cases[] = {
        {{}, 1, false},
        {{{L"FilterMode", L""}}, 0, false},
        {{{L"FilterMode", L"0x1F"}, {L"NbrBags", L"0"}}, 0x1F, false},
        {{{L"FilterMode", L"2"}, {L"NbrBags", L"1"}, {L"NbrTags_0", L"0"}}, 2, true},
    };
    FakeFramework fake;
    Dispatch dispatch(fake);
    for (const Case& c : cases) {
        ArgumentMap map;
        map[WString(L"Function")] = WString(L"SearchForItemsAndProperties");
        // The map is built by hand because each case keeps its arguments in a vector rather than
        // an initializer list.
        for (const auto& [k, v] : c.args) map[WString(k)] = WString(v.c_str());
        auto r = dispatch.Run(map);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fake.searchFilterMode, c.mode);
        EXPECT_EQ(fake.searchHadFilter, c.filter);
        EXPECT_EQ(r.body, L"<PropertyBags />");
        // The fake never rewinds the enumerator, so the next case starts from the beginning again.
        fake.bags.next = 0;
    }
    fake.ExpectAllReleased();

    // NbrBags 2 is refused with kFail before any framework call.
    auto r = dispatch.Run({{L"Function", L"SearchForItemsAndProperties"}, {L"NbrBags", L"2"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kFail);
    EXPECT_EQ(fake.log.size(), 5u) << "no framework call for two bags";  // four searches, one bag created
}

TEST(SearchForItemsAndProperties, DecodesTheFilterAndWritesEachBag) {
    FakeFramework fake;
    FakeBag first, second;
    FillMixed(first);
    second.Add(0x1000001, kTypeString).text = L"//localhost/P/I";
    fake.bags.items = {&first, &second};
    Dispatch dispatch(fake);
    // "1000000" is read as hex: the bag logs tag 1000000, which is 0x1000000. "0x2008" is accepted
    // with its prefix, and the date 1 January 1900 sets a zero timestamp, logged as 0/0.
    auto r = dispatch.Run({{L"Function", L"SearchForItemsAndProperties"},
                           {L"Plugins", L"P"},
                           {L"NbrBags", L"1"},
                           {L"NbrTags_0", L"2"},
                           {L"Tag_0_0", L"1000000"},
                           {L"Type_0_0", L"6"},
                           {L"Value_0_0", L"//localhost/P/I"},
                           {L"Tag_0_1", L"0x2008"},
                           {L"Type_0_1", L"7"},
                           {L"Value_0_1", L"1900 1 1 0 0 0"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fake.created.log, (std::vector<std::wstring>{L"S 1000000 //localhost/P/I", L"T 2008 0/0"}));
    // The filter bag is created and filled before the search is made.
    EXPECT_EQ(fake.log, (std::vector<std::wstring>{L"create", L"search //localhost/P"}));
    EXPECT_EQ(r.body, L"<PropertyBags><PropertyBag>" + kMixedProperties +
                          L"</PropertyBag><PropertyBag><Property tag='1000001' type='6'>//localhost/P/I</Property>"
                          L"</PropertyBag></PropertyBags>");
    // Each found bag was handed out with a reference by Next and released after it was written.
    EXPECT_EQ(first.refs, 0);
    EXPECT_EQ(second.refs, 0);
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

TEST(SearchForItemsAndProperties, NothingFoundAndFailures) {
    FakeFramework fake;
    Dispatch dispatch(fake);
    // Nothing found (status 1) returns normally with an empty body. A real failure is thrown.
    fake.searchStatus = fnd::kStatusFalse;
    auto r = dispatch.Run({{L"Function", L"SearchForItemsAndProperties"}});
    EXPECT_FALSE(r.thrown);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.body, L"");

    fake.searchStatus = kBroken;
    r = dispatch.Run({{L"Function", L"SearchForItemsAndProperties"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);

    // A filter property the bag refuses fails the search before it is made.
    fake.searchStatus = 0;
    // "10" is read as hex, so it hits tag 0x10. The log ending in "create" shows that no search
    // followed the refused setter.
    fake.created.failingTag = 0x10;
    r = dispatch.Run({{L"Function", L"SearchForItemsAndProperties"},
                      {L"NbrBags", L"1"},
                      {L"NbrTags_0", L"1"},
                      {L"Tag_0_0", L"10"},
                      {L"Type_0_0", L"1"},
                      {L"Value_0_0", L"3"}});
    EXPECT_EQ(r.status, fake.created.failure);
    EXPECT_EQ(fake.log.back(), L"create");
    fake.ExpectAllReleased();
}

TEST(PopulateOrRefreshProperties, RefreshesAndWritesOnlyTheListedTags) {
    FakeFramework fake;
    FillMixed(fake.item);
    fake.item.Add(0x3001, kTypeInteger1).integer = 9;
    Dispatch dispatch(fake);
    // Tags are read as hex and passed to the framework in request order. The body follows the
    // bag's order, listing 2002 before 3001 while leaving out the other FillMixed tags.
    auto r = dispatch.Run({{L"Function", L"PopulateOrRefreshProperties"},
                           {L"AllowAsyncNotification", L"1"},
                           {L"NbrTags", L"2"},
                           {L"Tag_0", L"3000"},
                           {L"Tag_1", L"2002"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fake.populatedTags, (std::vector<PropertyTag>{0x3000, 0x2002}));
    EXPECT_EQ(fake.populateAsync, 1u);
    EXPECT_EQ(r.body,
              L"<PropertyBag><Property tag='2002' type='2'>7</Property>"
              L"<Property tag='3001' type='1'>9</Property></PropertyBag>");

    // A failing refresh still answers with the bag, then fails the request.
    fake.populateStatus = kBroken;
    // The refresh fails, yet the body still holds tag 2001, so the bag is written before the
    // status is thrown.
    r = dispatch.Run({{L"Function", L"PopulateOrRefreshProperties"},
                      {L"AllowAsyncNotification", L"0"},
                      {L"NbrTags", L"1"},
                      {L"Tag_0", L"2001"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);
    EXPECT_EQ(r.body, L"<PropertyBag><Property tag='2001' type='1'>-1</Property></PropertyBag>");
    fake.ExpectAllReleased();
}

TEST(PopulateOrRefreshProperties, MissingArgumentsAndAnIncompleteTagList) {
    FakeFramework fake;
    FillMixed(fake.item);
    Dispatch dispatch(fake);
    // Without AllowAsyncNotification the request fails with an empty body and no output at all.
    auto r = dispatch.Run({{L"Function", L"PopulateOrRefreshProperties"}, {L"NbrTags", L"1"}});
    EXPECT_EQ(r.status, kFail);
    EXPECT_EQ(r.body, L"");
    fake.ExpectAllReleased();

    // NbrTags promises two tags but only Tag_0 exists. The bag element is still opened and closed,
    // and the framework is never asked to populate.
    r = dispatch.Run({{L"Function", L"PopulateOrRefreshProperties"},
                      {L"AllowAsyncNotification", L"0"},
                      {L"NbrTags", L"2"},
                      {L"Tag_0", L"2001"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kFail);
    EXPECT_EQ(r.body, L"<PropertyBag />");
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), L"populate"), 0);
    fake.ExpectAllReleased();
}

TEST(RenameAlias, WritesTheEscapedUrisWhateverTheStatus) {
    FakeFramework fake;
    Dispatch dispatch(fake);
    const std::wstring expected =
        L"<RenameAliasResult conflictExisted='1'><URIs><URI>//localhost/P/a&apos;b</URI>"
        L"<URI>//localhost/P/&lt;c&gt;</URI></URIs></RenameAliasResult>";
    // RenameValidationMode "A" reaches the framework as 10, as `renameArgs` shows, and conflict 1
    // is written as conflictExisted='1'.
    auto r = dispatch.Run({{L"Function", L"RenameAlias"},
                           {L"Plugins", L"P"},
                           {L"Items", L"x"},
                           {L"ItemName", L"y"},
                           {L"RenameValidationMode", L"A"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(fake.renameArgs, L"//localhost/P/x y 10");

    fake.renameStatus = kBroken;
    // The failing rename still writes both escaped URIs before the status is thrown.
    r = dispatch.Run({{L"Function", L"RenameAlias"}, {L"ItemName", L"y"}, {L"RenameValidationMode", L"A"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);
    EXPECT_EQ(r.body, expected);

    fake.renameArgs.clear();
    // Without RenameValidationMode the framework is never called, so `renameArgs` stays empty.
    r = dispatch.Run({{L"Function", L"RenameAlias"}, {L"ItemName", L"y"}});
    EXPECT_EQ(r.status, kFail);
    EXPECT_EQ(r.body, L"");
    EXPECT_EQ(fake.renameArgs, L"");
    ExpectNoLeaks();
}

// A changed string and an unchanged integer, with the client's tag list.
ArgumentMap PersistRequest() {
    // Tag_0 lists 2006 as the changed property. The two NbrTags_0 entries give values for an
    // integer, 2001, and a string, 2006.
    ArgumentMap map;
    for (auto [k, v] : std::initializer_list<std::pair<const wchar_t*, const wchar_t*>>{
             {L"Function", L"PersistPropertyChanges"},
             {L"Plugins", L"P"},
             {L"Items", L"I"},
             {L"NbrTags", L"1"},
             {L"Tag_0", L"2006"},
             {L"NbrTags_0", L"2"},
             {L"Tag_0_0", L"2001"},
             {L"Type_0_0", L"1"},
             {L"Value_0_0", L"-5"},
             {L"Tag_0_1", L"2006"},
             {L"Type_0_1", L"6"},
             {L"Value_0_1", L"new"}})
        map[WString(k)] = WString(v);
    return map;
}

TEST(PersistPropertyChanges, SetsUnchangedValuesBeforeTrackingStarts) {
    FakeFramework fake;
    Dispatch dispatch(fake);
    ArgumentMap request = PersistRequest();
    request[WString(L"ValidateOnly")] = WString(L"1");
    auto r = dispatch.Run(request);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fake.persistedLog,
              (std::vector<std::wstring>{L"I1 2001 -5", L"S 1000000 //localhost/P/I", L"reset", L"S 2006 new"}));
    EXPECT_EQ(fake.persistValidate, 1u);
    EXPECT_EQ(r.body, L"<PersistChanges requiresRestart='1' /><DetailedResult>saved</DetailedResult>");
    EXPECT_EQ(r.debug, L"");
    fake.ExpectAllReleased();

    // With no listed tags every property is set before the reset.
    fake.created.log.clear();
    request[WString(L"NbrTags")] = WString(L"0");
    request.erase(WString(L"ValidateOnly"));
    r = dispatch.Run(request);
    // With no listed tags, both values are set in request order, then the URI, and the reset comes
    // last.
    EXPECT_EQ(fake.persistedLog, (std::vector<std::wstring>{L"I1 2001 -5", L"S 2006 new",
                                                            L"S 1000000 //localhost/P/I", L"reset"}));
    EXPECT_EQ(fake.persistValidate, 0u);
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

TEST(PersistPropertyChanges, ReportsReplacedCharactersWithAnEscapedItemName) {
    FakeFramework fake;
    fake.persistDetail = std::wstring(L"bad\x1 value\x2");
    Dispatch dispatch(fake);
    ArgumentMap request = PersistRequest();
    request[WString(L"Items")] = WString(L"a'<b>");
    auto r = dispatch.Run(request);
    // Each control character is replaced by '?' in the detail. The debug output gives zero-based
    // positions in hex: \x1 sits at index 3 and \x2 at index 10, written as A. The item name is
    // escaped and the double space is expected exactly.
    EXPECT_EQ(r.body, L"<PersistChanges requiresRestart='1' /><DetailedResult>bad? value?</DetailedResult>");
    EXPECT_EQ(r.debug,
              L"<InvalidChar item='//localhost/P/a&apos;&lt;b&gt;'  position='3'/>"
              L"<InvalidChar item='//localhost/P/a&apos;&lt;b&gt;'  position='A'/>");
    ExpectNoLeaks();
}

TEST(PersistPropertyChanges, FailuresStillWriteTheResultElements) {
    struct Case {
        const char* what;
        void (*arrange)(FakeFramework&, ArgumentMap&);
        int32_t status;
        const wchar_t* restart;
    } cases[] = {
        {"persist fails", [](FakeFramework& f, ArgumentMap&) { f.persistStatus = fnd::Status(0x8ABC0042u); },
         fnd::Status(0x8ABC0042u), L"1"},
        {"reset fails", [](FakeFramework& f, ArgumentMap&) { f.created.resetStatus = fnd::Status(0x8ABC0043u); },
         fnd::Status(0x8ABC0043u), L"0"},
        {"no extended bag", [](FakeFramework& f, ArgumentMap&) { f.created.extended = false; },
         fnd::kStatusNoInterface, L"0"},
        {"tag missing", [](FakeFramework&, ArgumentMap& m) { m.erase(WString(L"Tag_0")); }, fnd::kStatusFail,
         L"0"},
        {"value missing", [](FakeFramework&, ArgumentMap& m) { m.erase(WString(L"Value_0_1")); },
         fnd::kStatusFail, L"0"},
        {"create fails", [](FakeFramework& f, ArgumentMap&) { f.createStatus = fnd::Status(0x8ABC0044u); },
         fnd::Status(0x8ABC0044u), L"0"},
    };
    // A fresh fake per case, so no reference count or log carries over from the previous case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFramework fake;
        Dispatch dispatch(fake);
        ArgumentMap request = PersistRequest();
        c.arrange(fake, request);
        auto r = dispatch.Run(request);
        EXPECT_TRUE(r.thrown);
        EXPECT_EQ(r.status, c.status);
        // Only the failing persist returns a detail string, and only there is requiresRestart
        // taken from the framework's 1. Every earlier failure still writes both elements, with 0
        // and an empty detail.
        const std::wstring detail = c.status == fnd::Status(0x8ABC0042u) ? L"saved" : L"";
        const std::wstring result = detail.empty() ? L"<DetailedResult></DetailedResult>"
                                                   : L"<DetailedResult>" + detail + L"</DetailedResult>";
        EXPECT_EQ(r.body, L"<PersistChanges requiresRestart='" + std::wstring(c.restart) + L"' />" + result);
        fake.ExpectAllReleased();
    }

    FakeFramework fake;
    Dispatch dispatch(fake);
    ArgumentMap request = PersistRequest();
    // Without NbrTags the request fails with an empty body and no framework call at all, unlike
    // the cases above.
    request.erase(WString(L"NbrTags"));
    auto r = dispatch.Run(request);
    EXPECT_EQ(r.status, fnd::kStatusFail);
    EXPECT_EQ(r.body, L"");
    EXPECT_TRUE(fake.log.empty());
    ExpectNoLeaks();
}

}  // namespace
}  // namespace qel::api::testing
