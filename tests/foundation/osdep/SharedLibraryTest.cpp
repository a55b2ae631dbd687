// A missing symbol or library: null when the caller can do without it,
// otherwise the loader's error.
#include "foundation/osdep/SharedLibrary.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

// The absolute path of the maths library, which every C++ program has loaded.
std::string MathLibrary() {
    Dl_info info{};
    return ::dladdr(::dlsym(RTLD_DEFAULT, "cos"), &info) && info.dli_fname ? info.dli_fname : "/missing/libm";
}

TEST(SharedLibrary, MissingSymbolOrLibraryIsNullWhenOptionalElsePosixError) {
    TempDir dir;
    SharedLibrary math(W(MathLibrary())), missing(W(dir / "libqelmissing.so")), empty;
    ASSERT_TRUE(math.IsLoaded());
    EXPECT_FALSE(missing.IsLoaded());
    const struct { const SharedLibrary* library; int32_t line; } kCases[] = {
        {&math, 483}, {&missing, 477}, {&empty, 477}};
    for (const auto& c : kCases) {
        EXPECT_EQ(c.library->GetSymbol(NString("qel_no_such_symbol"), true), nullptr) << c.line;
        auto e = ThrownBy<PosixError>([&] { c.library->GetSymbol(NString("qel_no_such_symbol")); });
        ASSERT_TRUE(e) << c.line;
        EXPECT_EQ(e->OSErrorCode(), 0);
        EXPECT_STREQ(e->File(), "osdep/SharedLibrary");
        EXPECT_EQ(e->Line(), c.line);
        // The loader's own text, naming the symbol it missed.
        const std::string text = e->what();
        EXPECT_TRUE(c.library == &math ? text.find("qel_no_such_symbol") != std::string::npos : !text.empty()) << text;
    }
}

}  // namespace
}  // namespace qel::fnd::osdep
