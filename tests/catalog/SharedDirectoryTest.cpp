// Where the shared data directory is found, and item names checked as the
// file system sees them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/CatalogDocuments.h"
#include "catalog/SharedDirectory.h"
#include "foundation/osdep/IConv.h"

namespace qel::catalog {
namespace {

namespace fs = std::filesystem;

std::string Text(const WString& wide) {
    fnd::NString bytes = fnd::osdep::Narrow(wide);
    return std::string(bytes.Data(), bytes.Length());
}

// A scratch folder; QELSHAREDDIR and the kept catalogue directory are
// cleared after.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qel-catalog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        unsetenv("QELSHAREDDIR");
        SetSysconfigDirectory(WString());
        fs::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(Scratch, SharedDirectoryFromTheVariableTheFileOrTheDefault) {
    const std::string kDefault = "/usr/local/morvane/share";
    const std::string long300 = "/" + std::string(299, 'a');
    struct Case {
        const char* variable;  // null: unset
        const char* file;      // null: no file
        std::string expected;
    } cases[] = {
        {"/opt/share/", "/data/share\n", "/opt/share/"},  // used as found
        {"share", "/data/share\n", kDefault},             // a relative variable never reads the file
        {"", "/data/share\n", kDefault},
        {nullptr, "/data/share\r\n", "/data/share"},
        {nullptr, "/a\rb\nc", "/a"},
        {nullptr, "/a\nb\rc", "/a"},
        {nullptr, long300.c_str(), long300.substr(0, 255)},
        {nullptr, "\n/data/share\n", kDefault},
        {nullptr, " /data/share", kDefault},
        {nullptr, nullptr, kDefault},
    };
    const std::string file = dir_ + "/share.dir";
    for (const Case& c : cases) {
        if (c.variable) setenv("QELSHAREDDIR", c.variable, 1);
        else unsetenv("QELSHAREDDIR");
        fs::remove(file);
        if (c.file) std::ofstream(file, std::ios::binary) << c.file;
        EXPECT_EQ(Text(GetSharedDirectory(file.c_str())), c.expected) << (c.file ? c.file : "(no file)");
    }
}

// Tag characters vanish in the process code set (here the C locale's): a
// name checked as wide text would pass and then reach "." or "..".
TEST_F(Scratch, ItemNamesAreCheckedAsTheFileSystemSeesThem) {
    setenv("QELSHAREDDIR", dir_.c_str(), 1);
    fs::create_directories(dir_ + "/uixml/sysconfig");
    std::ofstream(dir_ + "/uixml/sysconfig/..def.xml") << "<item dot='1'/>";
    std::ofstream(dir_ + "/uixml/sysconfig/...def.xml") << "<item dotdot='1'/>";
    for (const WString& name : {WString(L".\U000E0041"), WString(L"\U000E0041..\U000E007F")}) {
        fnd::NString out;
        EXPECT_EQ(WriteItemDefinitions({name}, WString(), out), 1);
        EXPECT_EQ(out.Length(), 0u);
    }
}

}  // namespace
}  // namespace qel::catalog
