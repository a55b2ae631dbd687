// The catalogue routes through the loaded plug-in: files copied line by line
// with declarations dropped and names stamped, the constants' language
// fall-backs, names that could leave the catalogue directory, failures of the
// file system, and the shipped sample catalogue.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PluginHost.h"

namespace qel::testing {
namespace {

namespace fs = std::filesystem;
using webhost::Request;

// Sends one ItemDefs request with the item list in "items" and the language tag in "loc". It
// checks that the plug-in wrote its whole answer in a single WriteOutput call, then returns that
// answer.
std::string Definitions(const PluginHost& host, std::string_view items, std::string_view language) {
    Request request("GET");
    request.SetVariable("items", items);
    request.SetVariable("loc", language);
    host.Run(Mapping(L"ItemDefs"), request);
    EXPECT_EQ(request.Calls().writeOutput, 1u);
    return request.Output();
}

// Builds the expected document with root "definitions". hr is the result code the tests expect:
// "0" on success, "1" for an unsafe name, "80004005" when the file system fails.
std::string Defs(std::string_view hr, std::string_view body = "") { return Utf8Document("definitions", hr, body); }

// Each case rewrites N.def.xml and asks for item N. The stamp goes in only when the first kept
// line begins with "<item" in any case, followed by a space, tab, '/', '>' or the line's end. So
// "<ite/>" is left alone. A lone declaration leaves nothing at all, not even the line feed an
// empty file gets.
TEST(PluginCatalogue, DefinitionFilesAreCopiedLineByLine) {
    struct Case {
        std::string content;
        std::string copied;
    } cases[] = {
        // Declarations go whatever their case; the name is stamped into the
        // first line that survives, and only if it starts with the tag.
        {"<?xml version='1.0'?>\n<item kind='x'>\n</item>", "<item id=\"N\" kind='x'>\n</item>\n"},
        {"<?XML version='1.0'?>\r\n<ITEM/>\n", "<ITEM id=\"N\"/>\n\n"},
        {"<!-- about -->\n<item/>\n", "<!-- about -->\n<item/>\n\n"},
        {"<item a='1'/>\n<item b='2'/>", "<item id=\"N\" a='1'/>\n<item b='2'/>\n"},
        {"<item>\n<?xml x?>\n</item>", "<item id=\"N\">\n</item>\n"},
        {"<?xm\n<item/>", "<?xm\n<item/>\n"},
        {"<Item\tx='1'/>", "<Item id=\"N\"\tx='1'/>\n"},
        {"<item", "<item id=\"N\"\n"},
        {"<ite/>", "<ite/>\n"},
        // The last piece gets a line feed, even an empty one.
        {"", "\n"},
        {"<item/>\n\n", "<item id=\"N\"/>\n\n\n"},
        {"<?xml x?>", ""},
        {std::string("<item>a\0b</item>", 16), std::string("<item id=\"N\">a\0b</item>\n", 24)},
        {"<item>" + std::string(200000, 'x') + "</item>\n", "<item id=\"N\">" + std::string(200000, 'x') + "</item>\n\n"},
    };
    // One host serves every case; each case overwrites the same file.
    PluginHost host;
    for (const Case& c : cases) {
        host.WriteFile("uixml/sysconfig/N.def.xml", c.content);
        // The message is cut to 40 characters so the 200000-byte case stays readable.
        EXPECT_EQ(Definitions(host, "N", ""), Defs("0", c.copied)) << c.content.substr(0, 40);
    }
}

// The cases fix the order. For zh-SG it is the exact file, then zh-Hans, then zh, then the
// default. A bare tag such as "DE" or "d" gets the default even when its own file exists. With no
// default file nothing is copied, and hr stays 0.
TEST(PluginCatalogue, ConstantsFallBackInOrder) {
    struct Case {
        const char* language;
        std::vector<std::string> present;  // constants files "I.const.<x>.xml"; "" is the default
        const char* chosen;                // the one copied; null for none
    } cases[] = {
        {"zh-SG", {"zh-SG", "zh-Hans", "zh", ""}, "zh-SG"}, {"zh-SG", {"zh-Hans", "zh", ""}, "zh-Hans"},
        {"zh-SG", {"zh", ""}, "zh"},                        {"ZH-cn", {"zh-Hans", ""}, "zh-Hans"},
        {"zh-cn", {"zh-cn", "zh-CN", "zh-Hans"}, "zh-cn"},  {"zh-TW", {"zh-Hans", "zh", ""}, "zh"},
        {"zh-TW", {"zh-Hans", ""}, ""},                     {"Zh-tw", {"zh", "Zh", ""}, "Zh"},
        {"de-AT", {"de-AT", "de", ""}, "de"},               {"de-AT", {"de-AT", ""}, ""},
        {"DE", {"de", ""}, ""},                             {"d", {"d", ""}, ""},
        {"", {"de", ""}, ""},                               {"de", {"de-AT"}, nullptr},
        // A tag that could leave the directory is no tag; one too long to
        // name a file is a missing file.
        {"zh-x/../../../leak", {"zh", ""}, ""},             {"de\x01/", {"de", ""}, ""},
        {"zh-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", {"zh", ""}, "zh"},
    };
    PluginHost host;
    host.WriteFile("uixml/sysconfig/I.def.xml", "<item/>");
    // This is the file a traversing tag would reach: ShareDir/leak.xml.
    host.WriteFile("leak.xml", "<constants from='leak'/>");
    // This directory makes "I.const.zh-x/../../../leak.xml" resolvable, through sysconfig/../../,
    // to ShareDir/leak.xml. The tag "zh-x/../../../leak" must still fall back to the default.
    fs::create_directories(host.ShareDir() + "/uixml/sysconfig/I.const.zh-x");
    for (const Case& c : cases) {
        std::vector<std::string> files;
        for (const std::string& suffix : c.present) {
            // An empty suffix names "I.const.xml"; "zh-Hans" names "I.const.zh-Hans.xml".
            files.push_back(host.ShareDir() + "/uixml/sysconfig/I.const" + (suffix.empty() ? "" : "." + suffix) + ".xml");
            // WriteFile takes paths relative to ShareDir, so the prefix and its slash are
            // stripped.
            host.WriteFile(files.back().substr(host.ShareDir().size() + 1), "<constants from='" + suffix + "'/>");
        }
        std::string expected = "<item id=\"I\"/>\n";
        if (c.chosen) expected += "<constants from='" + std::string(c.chosen) + "'/>\n";
        EXPECT_EQ(Definitions(host, "I", c.language), Defs("0", expected)) << c.language;
        // Each case sees only its own constants files; the definition, the leak file and the zh-x
        // directory stay.
        for (const std::string& file : files) fs::remove(file);
    }
}

TEST(PluginCatalogue, ItemsInTheOrderFirstAskedOnceEachAndOnlyInTheDirectory) {
    PluginHost host;
    host.WriteFile("uixml/sysconfig/a.def.xml", "<item/>");
    host.WriteFile("uixml/sysconfig/b.def.xml", "<item/>");
    host.WriteFile("uixml/sysconfig/b.const.xml", "<c/>");
    host.WriteFile("uixml/sysconfig/e.def.xml", "");
    host.WriteFile("uixml/sysconfig/gone.const.xml", "<c/>");
    host.WriteFile("uixml/sysconfig/..def.xml", "<item dot='1'/>");
    host.WriteFile("leak.def.xml", "<item leak='1'/>");
    fs::create_directories(host.ShareDir() + "/uixml/sysconfig/folder.def.xml");
    // About 6000 entries with empty pieces and repeats. b comes first and is copied with its
    // constants, then a, each only once.
    std::string items = ",b,,a";
    for (int i = 0; i < 2000; ++i) items += ",b,a,A";
    items += ",";
    EXPECT_EQ(Definitions(host, items, ""), Defs("0", "<item id=\"b\"/>\n<c/>\n<item id=\"a\"/>\n"));
    // e's empty definition still yields its line feed. gone has constants but no definition and
    // adds nothing, without failing the request.
    EXPECT_EQ(Definitions(host, "e,gone", ""), Defs("0", "\n"));  // an empty definition counts
    const std::string absolute = host.ShareDir() + "/uixml/sysconfig/a";
    // Each list answers hr 1 with no body: a traversal, an absolute path, "." or "..", a "./"
    // prefix, a directory where a definition file should be, and an empty list.
    for (const std::string& unsafe : {std::string("../../leak"), absolute, std::string("..,."), std::string("./a"),
                                      std::string("gone,folder"), std::string("")})
        EXPECT_EQ(Definitions(host, unsafe, "de"), Defs("1")) << unsafe;
}

TEST(PluginCatalogue, FileSystemFailureAnswersFailWithoutAHalfDocument) {
    PluginHost host;
    host.WriteFile("uixml/sysconfig/a.def.xml", "<item/>\n");
    host.WriteFile("uixml/sysconfig/b.def.xml", "<item/>\n");
    // A link to itself: querying it fails with something other than "missing".
    ASSERT_EQ(symlink("b.const.xml", (host.ShareDir() + "/uixml/sysconfig/b.const.xml").c_str()), 0);
    // The failure comes after a's definition was read, yet no part of it reaches the answer.
    EXPECT_EQ(Definitions(host, "a,b", ""), Defs("80004005"));
    // a.def.xml ends in a line feed, so the empty last piece adds the second "\n".
    EXPECT_EQ(Definitions(host, "a", ""), Defs("0", "<item id=\"a\"/>\n\n"));
}

TEST(PluginCatalogue, DirectoryIsFoundOnDemandUntilTheFrameworkFixesIt) {
    PluginHost host;
    host.WriteFile("uixml/sysconfig/a.def.xml", "<item/>");
    host.WriteFile("other/uixml/sysconfig/a.def.xml", "<item other='1'/>");
    EXPECT_EQ(Definitions(host, "a", ""), Defs("0", "<item id=\"a\"/>\n"));
    Request api;
    host.Run(Mapping(L"Server"), host.Post(api, "Function=EnumSystemExperts&"));
    // The directory was fixed by the preceding Server request, so moving QELSHAREDDIR now must not
    // bring in the other='1' copy.
    setenv("QELSHAREDDIR", (host.ShareDir() + "/other").c_str(), 1);
    EXPECT_EQ(Definitions(host, "a", ""), Defs("0", "<item id=\"a\"/>\n"));
}

// The sample catalogue installed with the simulated device: every item has
// its definition and constants in each language, in the order asked, and the
// bindings come sorted by item name.
TEST(SampleCatalogue, EveryItemDefinedInEachLanguageAndBound) {
    PluginHost host;
    fs::create_directories(host.ShareDir() + "/uixml");
    // Copies the sample tree from the source tree into this host's share directory.
    fs::copy(fs::path(__FILE__).parent_path() / "../../platform/share/uixml/sysconfig",
             host.ShareDir() + "/uixml/sysconfig", fs::copy_options::recursive);
    // Each search starts where the previous mark was found, so the marks must appear in the given
    // order.
    const auto inOrder = [](const std::string& text, std::initializer_list<std::string> marks) {
        size_t at = 0;
        for (const std::string& mark : marks)
            if ((at = text.find(mark, at)) == std::string::npos) return false;
        return true;
    };
    // Each language is paired with text expected only in the constants file it should pick. Both
    // "" and en-GB land on lang="en", and zh-SG lands on the zh-Hans file.
    const struct { const char* language; const char* marker; } kCases[] = {
        {"", "lang=\"en\""}, {"en-GB", "lang=\"en\""}, {"de-DE", "Datum und Uhrzeit"},
        {"zh-CN", "\xE6\x97\xA5\xE6\x9C\x9F\xE5\x92\x8C\xE6\x97\xB6\xE9\x97\xB4"},
        {"zh-SG", "lang=\"zh-Hans\""}};
    for (const auto& c : kCases) {
        const std::string answer = Definitions(host, "System,Ethernet0,Clock", c.language);
        EXPECT_TRUE(answer.starts_with("<?xml version='1.0' encoding='utf-8'?><definitions hr='0'"));
        // Declarations of the copied files are dropped, so the only "<?xml" is the document's own
        // at position 0.
        EXPECT_TRUE(answer.ends_with("</constants>\n\n</definitions>") && answer.find("<?xml", 1) == std::string::npos);
        EXPECT_TRUE(inOrder(answer, {"<item id=\"System\" ", "<item id=\"Ethernet0\" ", "<item id=\"Clock\" ",
                                     c.marker}))
            << c.language;
    }
    Request request("GET");
    host.Run(Mapping(L"ItemBindings"), request);
    EXPECT_TRUE(request.Output().starts_with("<?xml version='1.0' encoding='utf-8'?><allbindings hr='0'"));
    // Bindings come sorted by name, the reverse of the order in which definitions were asked.
    EXPECT_TRUE(inOrder(request.Output(), {"<binding id=\"Clock\" ", "<binding id=\"Ethernet0\" ",
                                           "<binding id=\"System\" "}));
}

}  // namespace
}  // namespace qel::testing
