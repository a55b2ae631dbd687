// Directory creation's refusals as callers see them: each cause with its
// exception, module and line.
#include "foundation/osdep/path.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

TEST(CreateDirectories, RefusalsNameTheirCause) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    const struct { const char* path; int32_t line; } kInvalid[] = {{"x/y", 643}, {"", 643}, {"/", 670}, {"///", 670}};
    for (const auto& c : kInvalid) {
        auto e = ThrownBy<exception::InvalidArgument>([&] { CreateDirectories(W(c.path)); });
        ASSERT_TRUE(e) << c.path;
        EXPECT_EQ(e->Line(), c.line) << c.path;
    }
    for (const char* path : {"file/y", "file", "file/"}) {
        auto e = ThrownBy<exception::ObjectAlreadyExists>([&] { CreateDirectories(W(dir / path)); });
        ASSERT_TRUE(e) << path;
        EXPECT_STREQ(e->File(), "osdep/path");
        EXPECT_EQ(e->Line(), 523);
    }
    // Any other refusal of the system; a name too long is one even for root.
    const std::string tooLong = dir / (std::string(300, 'n') + "/y");
    auto e = ThrownBy<exception::AccessDenied>([&] { CreateDirectories(W(tooLong)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(std::string(e->what()), "Access denied: " + tooLong);
    EXPECT_EQ(e->Line(), 525);
}

}  // namespace
}  // namespace qel::fnd::osdep
