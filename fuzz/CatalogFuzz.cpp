// Fuzzes the item names and language tags of catalogue requests: only items
// of the catalogue directory are copied, each stamped with its name and
// followed by its constants in the language the tag picks, nothing from
// outside the directory ever is, and a failure leaves the output as it was.
//
// Input: the language tag on the first line, one item name per line after it.
#include <fstream>

#include "FuzzSupport.h"
#include "catalog/CatalogDocuments.h"
#include "catalog/SharedDirectory.h"

using namespace qel;

namespace {

constexpr std::string_view kSteppingOut("/\0", 2);

bool Exists(const std::string& file) {
    static const std::string directory = [] {
        const std::string share = fuzz::ScratchShare();
        // A file that a name could reach only by stepping out of the directory.
        std::ofstream(share + "/uixml/Outside.def.xml") << "<item>outside</item>\n";
        // Constants for a full Chinese tag, which no other tag may pick.
        std::ofstream(share + "/uixml/sysconfig/Clock.const.zh-TW.xml") << "<constants item=\"Clock\" lang=\"zh-TW\">\n";
        catalog::SetSysconfigDirectory(fuzz::Latin1(share + "/uixml/sysconfig"));
        return share + "/uixml/sysconfig/";
    }();
    std::error_code tooLong;
    return std::filesystem::is_regular_file(directory + file, tooLong);
}

// The language of the constants that `item` gets for `tag`: the first that
// the catalogue has of the full tag (Chinese only), zh-Hans (for zh-CN and
// zh-SG) and the two-letter prefix, else the default, which is English.
std::string Language(const std::string& item, std::string_view tag) {
    std::vector<std::string> candidates;
    if (tag.size() >= 2 && tag.find_first_of(kSteppingOut) == std::string_view::npos) {
        if (fuzz::EqualsNoCase(tag.substr(0, 2), "zh")) candidates.emplace_back(tag);
        if (fuzz::EqualsNoCase(tag, "zh-CN") || fuzz::EqualsNoCase(tag, "zh-SG")) candidates.push_back("zh-Hans");
        candidates.emplace_back(tag.substr(0, 2));
    }
    for (const std::string& language : candidates)
        if (Exists(item + ".const." + language + ".xml")) return language;
    return "en";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string_view> lines = fuzz::Lines(fuzz::Bytes(data, size));
    std::vector<fnd::WString> items;
    for (size_t i = 1; i < lines.size(); ++i) items.push_back(fuzz::Latin1(lines[i]));
    Exists("");
    fnd::NString out("<kept/>");
    const int32_t status = fuzz::Try<fnd::exception::Exception>([&] {
                               return catalog::WriteItemDefinitions(items, fuzz::Latin1(lines[0]), out);
                           }).value_or(-1);
    const std::string_view text = fuzz::Bytes(out);
    FUZZ_CHECK(text.starts_with("<kept/>") && text.find("outside") == std::string_view::npos,
               "the output lost what it held or got a file from outside the catalogue");

    // Each item in the order asked: its stamped definition, then its constants.
    size_t at = 0, copied = 0;
    for (size_t i = 1; status >= 0 && i < lines.size(); ++i) {
        const std::string item(lines[i]);
        if (item.find_first_of(kSteppingOut) != std::string::npos || item == "." || item == ".." ||
            !Exists(item + ".def.xml"))
            continue;
        ++copied;
        at = text.find("<item id=\"" + item + "\"", at);
        FUZZ_CHECK(at != std::string_view::npos, "a catalogue item is missing or out of order");
        at = text.find("<constants item=\"" + item + "\" lang=\"" + Language(item, lines[0]) + "\">", at);
        FUZZ_CHECK(at != std::string_view::npos, "an item's constants are missing or in another language");
    }
    FUZZ_CHECK(status < 0 ? text == "<kept/>" : status == (copied ? 0 : 1) && (copied || text == "<kept/>"),
               "the status or the output does not say what was copied");
    return 0;
}
