// The API operations end to end: requests through the built plug-in against
// the simulated device, each answered as one exact UTF-8 document, with no
// framework object left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PluginHost.h"
#include "support/TimeZone.h"

namespace qel::testing {
namespace {

// The simulated device, written by the host as its model. Eth0 carries one property of each value
// type, including a string with characters XML must escape, non-ASCII text and a U+0001. Bad has a
// fault on reading its string tag 0x2001000. Clock is a legacy bag whose second time is negative.
constexpr std::string_view kDevice = R"({"experts": [
  {"programmaticName": "net", "displayName": "Net", "version": "1.0",
   "productId": "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
  {"programmaticName": "clk", "displayName": "Clock", "version": "2.0",
   "productId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}],
 "items": [
  {"expert": "net", "name": "Eth0", "uri": "//localhost/net/Eth0", "alias": "up'link",
   "properties": [
     {"tag": "0x2001", "type": 1, "value": -1},
     {"tag": "0x2002", "type": 2, "value": 7},
     {"tag": "0x2003", "type": 3, "value": 4294967295, "requiresRestart": true},
     {"tag": "0x2004", "type": 4, "value": 0.5},
     {"tag": "0x2005", "type": 5, "value": "{00a1b2c3-0d4e-00f5-06a7-b809cadbec0f}"},
     {"tag": "0x2006", "type": 6, "value": "<a & 'b'>\u0080\u07ff\ud834\udd1e\u0001"},
     {"tag": "0x2007", "type": 6, "value": ""},
     {"tag": "0x2008", "type": 7, "value": {"seconds": 3758096384}},
     {"tag": "0x3001", "type": 1, "value": 9, "readOnly": true}]},
  {"expert": "net", "name": "Eth1", "uri": "//localhost/net/Eth1",
   "properties": [{"tag": "0x2002", "type": 2, "value": 8}]},
  {"expert": "net", "name": "Bad", "uri": "//localhost/net/Bad",
   "properties": [{"tag": "0x1", "type": 1, "value": 5}, {"tag": "0x2001000", "type": 6, "value": "x"}]},
  {"expert": "clk", "name": "Clock", "uri": "//localhost/clk/Clock", "legacyBag": true,
   "properties": [{"tag": "0x7001", "type": 7, "value": {"seconds": 3379550706}},
                  {"tag": "0x7002", "type": 7, "value": {"seconds": -1}}]}],
 "faults": [{"operation": "GetString", "locator": "//localhost/net/Bad", "tag": "0x2001000", "status": "0x80040A77"}],
 "firmware": {"version": "1.0", "millisecondsPerPercent": 60000}})";

// The three mappings requests go through. DeviceAsAWhole shows each privileged function answering
// 8004037D unless it is asked through its own mapping, so the same form can pass or be refused by
// the mapping alone.
const Mapping kServer(L"Server");
const Mapping kAuthenticated(L"ServerAuthenticated");
const Mapping kFirmware(L"ServerFirmware");

// One request and its answer. The form is given as sent, and Ask adds the closing ampersand and
// the encoding. The other fields are the expected hr attribute text and the exact body inside the
// results element, which is empty when there is none.
struct Step {
    const Mapping* mapping;
    std::string form;
    std::string hr;
    std::string body;
};

// Runs the steps in order on a fresh device, once answered in UTF-8 and once
// in UTF-16LE, each document byte for byte: later steps see what earlier
// ones changed. After each, only the framework itself may still be alive.
void RunSteps(std::string_view model, const std::vector<Step>& steps) {
    // Each encoding gets a host of its own, so the second pass starts from the unchanged model
    // rather than from what the first pass persisted.
    for (const bool utf8 : {true, false}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "UTF-16LE");
        PluginHost host(RuntimeVariant::kAll, model);
        // The baseline is whatever is still alive after the first request, not before it. Every
        // later step must return to exactly that count.
        int32_t live = -1;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.form);
            const std::string expected = Utf8Document("QelSysAPI_Results", step.hr, step.body);
            // The UTF-16LE expectation is the UTF-8 document converted, declaration included, so
            // both passes compare against one written text.
            EXPECT_EQ(Ask(host, *step.mapping, step.form, utf8), utf8 ? expected : InUtf16(expected));
            if (live < 0) live = LiveFrameworkObjects();
            EXPECT_EQ(LiveFrameworkObjects(), live) << "an object was not released";
        }
    }
}

// Eth0's bag as rendered. The locator comes first, as tag 1000000 of type 6. Then -1 and 7 appear
// as given, 4294967295 as unsigned and 0.5 with six decimals. The GUID is upper-cased. The string
// has <, &, ' and > escaped, its surrogate pair becomes one four-byte UTF-8 sequence and its
// U+0001 becomes '?'. The empty string is a self-closed element and the time is four hexadecimal
// fields.
const std::string kEth0Bag =
    "<Property tag='1000000' type='6'>//localhost/net/Eth0</Property>"
    "<Property tag='2001' type='1'>-1</Property>"
    "<Property tag='2002' type='2'>7</Property>"
    "<Property tag='2003' type='3'>4294967295</Property>"
    "<Property tag='2004' type='4'>0.500000</Property>"
    "<Property tag='2005' type='5'>{00A1B2C3-0D4E-00F5-06A7-B809CADBEC0F}</Property>"
    "<Property tag='2006' type='6'>&lt;a &amp; &apos;b&apos;&gt;\xC2\x80\xDF\xBF\xF0\x9D\x84\x9E?</Property>"
    "<Property tag='2007' type='6' />"
    "<Property tag='2008' type='7'>0 0 E0000000 0</Property>"
    "<Property tag='3001' type='1'>9</Property>";

TEST(PluginOperations, ItemsAndProperties) {
    // Gives the test the UTC zone, so the legacy bag's local-calendar times render the same on any
    // machine.
    TimeZone utc("UTC0");
    // The steps share one device in order. Lookups by name also match aliases: Items=Eth1,up'link
    // returns Eth0 through its alias. An empty Plugins fails 80040372 like an absent one, but with
    // FilterMode=1 and both lists empty the search returns every item of every expert.
    RunSteps(kDevice, {
        {&kServer, "function=getpropertiesofitem&Plugins=net&Items=Eth0", "0",
         "<PropertyBag>" + kEth0Bag + "</PropertyBag>"},
        // A legacy bag's times pass through the local calendar; before 1904 is zero.
        {&kServer, "Function=GetPropertiesOfItem&Plugins=clk&Items=Clock", "0",
         "<PropertyBag><Property tag='1000000' type='6'>//localhost/clk/Clock</Property>"
         "<Property tag='7001' type='7'>0 0 C96FD9F2 0</Property>"
         "<Property tag='7002' type='7'>0 0 0 0</Property></PropertyBag>"},
        // A value that cannot be read shows which property failed.
        {&kServer, "Function=GetPropertiesOfItem&Plugins=net&Items=Bad", "80040A77",
         "<PropertyBag><Property tag='1000000' type='6'>//localhost/net/Bad</Property>"
         "<Property tag='1' type='1'>5</Property><Property tag='2001000' type='6' /></PropertyBag>"},
        {&kServer, "Function=GetPropertiesOfItem&Plugins=net", "80040A08", ""},
        {&kServer, "Function=SearchForItemNames&Plugins=net&Items=Eth1,up'link", "0",
         "<URIs><URI>//localhost/net/Eth0</URI><URI>//localhost/net/Eth1</URI></URIs>"},
        {&kServer, "Function=SearchForItemNames&Plugins=none", "1", ""},
        {&kServer, "Function=SearchForItemNames&Items=Eth0", "80040372", ""},
        {&kServer, "Function=SearchForItemNames&Plugins=&Items=Eth0", "80040372", ""},
        {&kServer, "Function=SearchForItemNames&Plugins=&Items=&FilterMode=1", "0",
         "<URIs><URI>//localhost/net/Eth0</URI><URI>//localhost/net/Eth1</URI><URI>//localhost/net/Bad</URI>"
         "<URI>//localhost/clk/Clock</URI></URIs>"},
        // The filter bag: every property must match (mode 1, the default) ...
        {&kServer,
         "Function=SearchForItemsAndProperties&Plugins=net&NbrBags=1&NbrTags_0=2&Tag_0_0=2002&Type_0_0=2"
         "&Value_0_0=7&Tag_0_1=2004&Type_0_1=4&Value_0_1=5e-1",
         "0", "<PropertyBags><PropertyBag>" + kEth0Bag + "</PropertyBag></PropertyBags>"},
        // ... or any of them (mode 2); an empty mode ignores the filter.
        {&kServer,
         "Function=SearchForItemsAndProperties&Plugins=net&Items=Eth1&FilterMode=2&NbrBags=1&NbrTags_0=2"
         "&Tag_0_0=2002&Type_0_0=2&Value_0_0=8&Tag_0_1=9&Type_0_1=1&Value_0_1=1",
         "0", "<PropertyBags><PropertyBag><Property tag='1000000' type='6'>//localhost/net/Eth1</Property>"
              "<Property tag='2002' type='2'>8</Property></PropertyBag></PropertyBags>"},
        {&kServer, "Function=SearchForItemsAndProperties&Plugins=clk&FilterMode=&NbrBags=1&NbrTags_0=1&Tag_0_0=9"
                   "&Type_0_0=1&Value_0_0=1",
         "0", "<PropertyBags><PropertyBag><Property tag='1000000' type='6'>//localhost/clk/Clock</Property>"
              "<Property tag='7001' type='7'>0 0 C96FD9F2 0</Property>"
              "<Property tag='7002' type='7'>0 0 0 0</Property></PropertyBag></PropertyBags>"},
        {&kServer, "Function=SearchForItemsAndProperties&Plugins=net&NbrBags=1&NbrTags_0=1&Tag_0_0=2002&Type_0_0=2"
                   "&Value_0_0=9", "1", ""},
        {&kServer, "Function=SearchForItemsAndProperties&NbrBags=2", "80004005", ""},
        {&kServer, "Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0&AllowAsyncNotification=1&NbrTags=1"
                   "&Tag_0=2002", "0", "<PropertyBag><Property tag='2002' type='2'>7</Property></PropertyBag>"},
        // A group tag (low 12 bits zero) selects the whole group; a failed
        // refresh (the device has no tag 0x2000) still answers the bag.
        {&kServer, "Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0&AllowAsyncNotification=1&NbrTags=2"
                   "&Tag_0=3001&Tag_1=0x2000", "80040A02",
         "<PropertyBag>" + kEth0Bag.substr(kEth0Bag.find("<Property tag='2001'")) + "</PropertyBag>"},
        {&kServer, "Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0&NbrTags=1&Tag_0=2001", "80004005", ""},
        {&kServer, "Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0&AllowAsyncNotification=1", "80004005", ""},
    });
}

TEST(PluginOperations, ChangesAndRenames) {
    // NbrTags and Tag_0 name the one tag to persist. The bag under NbrTags_0 also sets 2001 to -5,
    // which later still reads back as -1. Value_0_1 decodes to U+0001 followed by new<, shown as
    // ?new&lt;.
    const std::string persist = "Function=PersistPropertyChanges&Plugins=net&Items=up'link&NbrTags=1&Tag_0=2006"
                                "&NbrTags_0=2&Tag_0_0=2001&Type_0_0=1&Value_0_0=-5&Tag_0_1=2006&Type_0_1=6"
                                "&Value_0_1=%01new%3C";
    // What the device reports carries characters XML forbids: they are
    // replaced, and reported against the item's escaped locator at their
    // positions in the escaped text.
    const auto debug = [](const char* first, const char* second) {
        // These are the expected bytes exactly, including the two spaces before position.
        const std::string invalid = "<InvalidChar item='//localhost/net/up&apos;link'  position='";
        // Positions are zero-based hexadecimal character counts in the escaped detailed text, with
        // a four-byte UTF-8 character counted once. In the validation text the old value's '?'
        // follows 91 ASCII characters and three non-ASCII ones, so it sits at 94, 0x5E, and the
        // new value's '?' sits at 0x6F. The applied text says "changed" where the other says
        // "would change", five characters fewer, hence 0x59 and 0x6A.
        return "<DebugInformation>" + invalid + first + "'/>" + invalid + second + "'/></DebugInformation>";
    };
    // The first persist goes through the plain server mapping and is refused. The validation run
    // changes nothing, so the real persist after it still reports the original old value. Renaming
    // Eth1 to the alias Eth0 already holds, in validation mode 1, reports the conflict with both
    // locators. The accepted rename to b<c answers an empty second URI and makes b<c findable by
    // name.
    RunSteps(kDevice, {
        {&kServer, persist, "8004037D", ""},
        {&kAuthenticated, persist + "&ValidateOnly=1", "0",
         "<PersistChanges requiresRestart='0' /><DetailedResult>Item //localhost/net/Eth0:\n0x00002006 would change "
         "from &quot;&lt;a &amp; &apos;b&apos;&gt;\xC2\x80\xDF\xBF\xF0\x9D\x84\x9E?&quot; to &quot;?new&lt;&quot;\nValidated: 1 "
         "change(s) would be applied.</DetailedResult>" + debug("5E", "6F")},
        // Only the listed tag changes: the other property was context, set
        // before change tracking started.
        {&kAuthenticated, persist, "0",
         "<PersistChanges requiresRestart='0' /><DetailedResult>Item //localhost/net/Eth0:\n0x00002006 changed "
         "from &quot;&lt;a &amp; &apos;b&apos;&gt;\xC2\x80\xDF\xBF\xF0\x9D\x84\x9E?&quot; to &quot;?new&lt;&quot;\n1 change(s) "
         "applied.</DetailedResult>" + debug("59", "6A")},
        {&kServer, "Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0&AllowAsyncNotification=0"
                   "&NbrTags=2&Tag_0=2001&Tag_1=2006", "0",
         "<PropertyBag><Property tag='2001' type='1'>-1</Property>"
         "<Property tag='2006' type='6'>?new&lt;</Property></PropertyBag>"},
        {&kAuthenticated, "Function=PersistPropertyChanges&Plugins=net&Items=Eth0&NbrTags=1&Tag_0=3001&NbrTags_0=1"
                          "&Tag_0_0=3001&Type_0_0=1&Value_0_0=1", "80040A04",
         "<PersistChanges requiresRestart='0' /><DetailedResult>Item //localhost/net/Eth0:\n0x00003001 refused: "
         "read-only\n1 change(s) refused; nothing was applied.</DetailedResult>"},
        // A failure before the device is asked still answers both elements.
        {&kAuthenticated, "Function=PersistPropertyChanges&Plugins=net&Items=Eth0&NbrTags=1&Tag_0=3001&NbrTags_0=1"
                          "&Tag_0_0=3001&Type_0_0=8&Value_0_0=1", "80004005",
         "<PersistChanges requiresRestart='0' /><DetailedResult></DetailedResult>"},
        {&kAuthenticated, "Function=PersistPropertyChanges&Plugins=net&Items=Eth0", "80004005", ""},
        {&kAuthenticated, "Function=RenameAlias&Plugins=net&Items=Eth1&ItemName=up'link&RenameValidationMode=1",
         "80040A05", "<RenameAliasResult conflictExisted='1'><URIs><URI>//localhost/net/Eth1</URI>"
                     "<URI>//localhost/net/Eth0</URI></URIs></RenameAliasResult>"},
        {&kAuthenticated, "Function=RenameAlias&Plugins=net&Items=Eth1&ItemName=b<c&RenameValidationMode=0", "0",
         "<RenameAliasResult conflictExisted='0'><URIs><URI>//localhost/net/Eth1</URI><URI></URI></URIs>"
         "</RenameAliasResult>"},
        {&kServer, "Function=SearchForItemNames&Plugins=net&Items=b<c", "0",
         "<URIs><URI>//localhost/net/Eth1</URI></URIs>"},
        {&kAuthenticated, "Function=RenameAlias&Plugins=net&Items=Eth1&ItemName=x", "80004005", ""},
    });
}

TEST(PluginOperations, ValueTextsAreReadByTypeAndVersion) {
    TimeZone utc("UTC0");
    // One host serves every case, so each successful persist writes over what an earlier case
    // stored for the same tag. A case is read back only right after its own persist succeeded.
    PluginHost host(RuntimeVariant::kAll, kDevice);
    // Worked cases: 2147483648 is one past the largest 32-bit signed value and fails, while -2 as
    // type 3 reads back as 4294967294, which is 2^32 - 2. +%0942abc decodes to a plus, a tab and
    // 42abc, and is read as 42. The text none reads as 0, and a short GUID gives the zero GUID.
    // 0x1p200 is 2^200, printed in full.
    struct Case {
        const char* tag;
        const char* type;
        const char* value;  // URL-encoded
        // Time texts take six calendar fields without a version, with 00010000, or with an empty
        // version. With 00010001 or 0x20000 they take four fields stored as given. Version 10001
        // with three fields fails, as do three calendar fields alone. Years 1903 and 1969, and an
        // out-of-range month, store zero.
        const char* version;
        const char* stored;  // as read back; null: the request fails with 80004005
    } cases[] = {
        {"2001", "1", "-2147483648", nullptr, "-2147483648"},
        {"2001", "1", "2147483648", nullptr, nullptr},
        {"2002", "2", "+%0942abc", nullptr, "42"},
        {"2003", "3", "-2", nullptr, "4294967294"},
        {"2004", "4", "2.5e1", nullptr, "25.000000"},
        {"2004", "4", "none", nullptr, "0.000000"},
        // Six decimals, rounded half to even, however long the integer part.
        {"2004", "4", "-0.0078125", nullptr, "-0.007812"},
        {"2004", "4", "0.0234375", nullptr, "0.023438"},
        {"2004", "4", "-1e-9", nullptr, "-0.000000"},
        {"2004", "4", "0x1p200", nullptr, "1606938044258990275541962092341162602522202993782792835301376.000000"},
        {"2004", "4", "-inf", nullptr, "-inf"},
        {"2004", "4", "-nan", nullptr, "-nan"},
        {"2005", "5", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", nullptr, "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"},
        {"2005", "5", "{0a1b2c3d}", nullptr, "{00000000-0000-0000-0000-000000000000}"},
        {"2006", "6", "+%3Cas+is%3E+", nullptr, " &lt;as is&gt; "},
        {"2008", "7", "2011+2+3+4+5+6", nullptr, "0 0 C96FD9F2 0"},
        {"2008", "7", "2040+1+1+0+0+0", "00010000", "0 0 FFD02F00 0"},
        {"2008", "7", "2100+6+1+12+0+0", "", "0 0 7173C2C0 1"},
        {"2008", "7", "1903+12+31+23+59+59", nullptr, "0 0 0 0"},
        {"2008", "7", "1969+12+31+0+0+0", nullptr, "0 0 0 0"},
        {"2008", "7", "2011+-99999999999999999999+3+4+5+6", nullptr, "0 0 0 0"},
        {"2008", "7", "2011+2+3", nullptr, nullptr},
        {"2008", "7", "0+0+D3A1E480+0", "00010001", "0 0 D3A1E480 0"},
        {"2008", "7", "1+2+3+4", "0x20000", "1 2 3 4"},
        {"2008", "7", "0+0+D3A1E480", "10001", nullptr},
        {"2001", "8", "1", nullptr, nullptr},
        {"2001", "0", "1", nullptr, nullptr},
    };
    // Persists the case through the authenticated mapping. If that succeeds, it reads the tag back
    // through the server mapping in both encodings.
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(std::string(c.type) + ":" + c.value);
        std::string form = std::string("Function=PersistPropertyChanges&Plugins=net&Items=Eth0&NbrTags=1&Tag_0=") +
                           c.tag + "&NbrTags_0=1&Tag_0_0=" + c.tag + "&Type_0_0=" + c.type + "&Value_0_0=" + c.value;
        if (c.version) form += std::string("&Version=") + c.version;
        const std::string answer = Ask(host, kAuthenticated, form);
        // Only the hr attribute is checked here, so a failed persist's body is not compared.
        EXPECT_NE(answer.find(c.stored ? "hr='0'" : "hr='80004005'"), std::string::npos) << answer;
        if (!c.stored) return;
        const std::string expected = Utf8Document(
            "QelSysAPI_Results", "0",
            std::string("<PropertyBag><Property tag='") + c.tag + "' type='" + c.type + "'>" + c.stored +
                "</Property></PropertyBag>");
        for (const bool utf8 : {true, false})
            EXPECT_EQ(Ask(host, kServer,
                          std::string("Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0"
                                      "&AllowAsyncNotification=0&NbrTags=1&Tag_0=") + c.tag, utf8),
                      utf8 ? expected : InUtf16(expected));
    };
    for (const Case& c : cases) check(c);
    // Whether summer time applies is the zone's rule: noon in July in Central
    // Europe is 10:00 UTC.
    TimeZone europe("CET-1CEST,M3.5.0,M10.5.0/3");
    check({"2008", "7", "2011+7+1+12+0+0", nullptr, "0 0 CA334B20 0"});
}

TEST(PluginOperations, DeviceAsAWhole) {
    // The steps run in order on one device. The firmware calls after the failed
    // BeginFirmwareChange use the token FWT-0 without a successful begin before them. An unknown
    // DiagnosticMode answers 80070057, and the self-test still carries its detailed result. A form
    // without Function, or with an unknown one, fails 80004005.
    std::vector<Step> steps = {
        {&kServer, "Function=CheckFirmwareStatus", "0",
         "<CheckFirmwareResult state='0' percentComplete='0' requiresRestart='0' firmwareVersion='1.0' />"},
        {&kFirmware, "Function=BeginFirmwareChange&StopTasks=1", "80004005", ""},
        {&kFirmware, "Function=UpdateFirmwareVersion&RequestToken=FWT-0&Overwrite=0&FirmwareVersion=2.0", "80040A06",
         ""},
        {&kFirmware, "Function=UpdateFirmwareImage&RequestToken=FWT-0&Overwrite=0", "80004005", ""},
        {&kFirmware, "Function=EraseFirmware", "80004005", ""},
        {&kAuthenticated, "Function=PerformDeviceReset&DiagnosticMode=7", "80070057", ""},
        {&kAuthenticated, "Function=PerformDeviceReset", "80004005", ""},
        {&kAuthenticated, "Function=DiagnosticSelfTest&DiagnosticMode=63", "80070057",
         "<DetailedResult>Self-test not run: unknown mode 99.</DetailedResult>"},
        {&kAuthenticated, "Function=DiagnosticSelfTest&Plugins=clk&DiagnosticMode=1", "0",
         "<DetailedResult>Extended self-test passed.\nRAM: ok\nFlash checksum: ok\nWatchdog: ok\n"
         "//localhost/clk/Clock: ok\n1 item(s) checked, 0 fault(s).</DetailedResult>"},
        {&kServer, "Function=NoSuchFunction", "80004005", ""},
        {&kServer, "Plugins=net", "80004005", ""},
    };
    // Each privileged operation only through its own mapping.
    for (const char* function : {"PerformDeviceReset", "DiagnosticSelfTest", "DiagnosticSelfCalibrate",
                                 "RenameAlias", "PersistPropertyChanges"})
        for (const Mapping* mapping : {&kServer, &kFirmware})
            steps.push_back({mapping, std::string("Function=") + function, "8004037D", ""});
    // These are appended after the steps above: five functions by two mappings and four by two, 18
    // refusals in all. They run on the same device after the operations that succeeded.
    for (const char* function : {"BeginFirmwareChange", "UpdateFirmwareVersion", "UpdateFirmwareImage", "EraseFirmware"})
        for (const Mapping* mapping : {&kServer, &kAuthenticated})
            steps.push_back({mapping, std::string("Function=") + function, "8004037D", ""});
    RunSteps(kDevice, steps);
}

// A tag array the client sizes must fail whole, never become a smaller one
// that "Tag_0" then fills; nor may a client size a block larger than the
// tags it sent could fill.
TEST(PluginOperations, TagCountsBeyondTheArgumentsFailAsOutOfMemory) {
    PluginHost host(RuntimeVariant::kAll, kDevice);
    // Each count is sent with a single Tag_0, ranging from the largest 32-bit value down to one
    // only a little above the one tag sent. Every count must answer 8007000E and nothing else in
    // both operations. The persist answer still carries its two empty elements.
    for (const std::string count : {"FFFFFFFF", "40000000", "40000001", "10"}) {
        EXPECT_EQ(Ask(host, kServer, "Function=PopulateOrRefreshProperties&Plugins=net&Items=Eth0"
                                     "&AllowAsyncNotification=0&Tag_0=1&NbrTags=" + count),
                  Utf8Document("QelSysAPI_Results", "8007000E"));
        EXPECT_EQ(Ask(host, kAuthenticated, "Function=PersistPropertyChanges&Plugins=net&Items=Eth0&Tag_0=1"
                                            "&NbrTags_0=0&NbrTags=" + count),
                  Utf8Document("QelSysAPI_Results", "8007000E",
                               "<PersistChanges requiresRestart='0' /><DetailedResult></DetailedResult>"));
    }
}

// The most memory malloc ever held in blocks mapped for them alone, which is
// where a copy of a large image would show (glibc reports it only in text).
size_t MallocMappedHighWater() {
    // Flushing first keeps output already buffered for stderr out of the capture.
    std::fflush(stderr);
    // malloc_stats writes only to stderr, so stderr points at a temporary file for the call and is
    // restored from the saved descriptor afterwards.
    const int saved = dup(STDERR_FILENO);
    std::FILE* capture = std::tmpfile();
    dup2(fileno(capture), STDERR_FILENO);
    malloc_stats();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::rewind(capture);
    char line[256];
    size_t bytes = 0;
    // Reads line by line until the line with the mapped high-water mark. With no such line the
    // result stays 0, because sscanf assigns bytes only when it matches.
    while (std::fgets(line, sizeof line, capture))
        if (std::sscanf(line, "max mmap bytes = %zu", &bytes) == 1) break;
    std::fclose(capture);
    return bytes;
}

TEST(PluginOperations, FirmwareImagesAreUploadedRegularFilesMappedNotCopied) {
    PluginHost host(RuntimeVariant::kAll, kDevice);
    const std::string begun = Ask(host, kFirmware, "Function=BeginFirmwareChange&StopTasks=0&ImageLength=0");
    const size_t at = begun.find("RequestToken: ");
    ASSERT_NE(at, std::string::npos) << begun;
    // The token is the 20 characters after "RequestToken: ", and that label's 14 characters give
    // the offset at + 14.
    const std::string upload = "Function=UpdateFirmwareImage&Overwrite=0&RequestToken=" + begun.substr(at + 14, 20);
    const std::string dir = host.ShareDir();
    // A FIFO with no writer would block an open for reading. Its case expects a prompt failure
    // instead.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    host.WriteFile("empty", "");
    // A sparse file of 1 GiB: its pages cost nothing unless it is copied.
    host.WriteFile("image", "VERSION=7.1\n");
    // 1 << 30 is 1073741824 bytes. Only the 12-byte header is written and the rest reads as zeros.
    ASSERT_EQ(truncate((dir + "/image").c_str(), off_t{1} << 30), 0);

    struct Case {
        std::string path;
        const char* hr;
    } cases[] = {
        {dir + "/missing", "80040387"}, {dir, "80040387"}, {dir + "/fifo", "80040387"},  // never waits for a writer
        {dir + "/empty", "80070057"},  // the device refuses an empty image
        {dir + "/image", "0"},         // no client name: the version must come from the content
    };
    // maybe_unused because the comparison below is compiled out under the sanitizers.
    [[maybe_unused]] const size_t before = MallocMappedHighWater();
    for (const Case& c : cases) {
        webhost::Request request;
        // The upload carries an empty client file name, so the version cannot come from it.
        host.Post(request, upload + "&response_encoding=UTF-8&").AddUploadedFile(c.path, "");
        host.Run(kFirmware, request);
        EXPECT_EQ(request.Output(), Utf8Document("QelSysAPI_Results", c.hr)) << c.path;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their allocators keep no such count
    // A copy of the 1 GiB image would raise the mapped high-water mark by far more than the 16
    // MiB, 16777216 bytes, allowed here.
    EXPECT_LT(MallocMappedHighWater(), before + (size_t{16} << 20));
#endif
}

}  // namespace
}  // namespace qel::testing
