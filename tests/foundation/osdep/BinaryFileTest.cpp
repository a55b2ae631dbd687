// Binary files: a failed open, what each mode opens, and descriptors that
// move with the object and close with it.
#include "foundation/osdep/BinaryFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

// A missing file opened for reading throws PosixError carrying errno ENOENT, while passing true as
// the third argument yields an object that only reports not open.
TEST(BinaryFile, FailedOpenThrowsUnlessTheCallerCanDoWithout) {
    TempDir dir;
    auto e = ThrownBy<PosixError>([&] { BinaryFile file(W(dir / "missing"), BinaryFile::kRead); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->OSErrorCode(), ENOENT);
    EXPECT_EQ(e->Line(), 258);
    EXPECT_FALSE(BinaryFile(W(dir / "missing"), BinaryFile::kRead, true).IsOpen());
}

TEST(BinaryFile, ModeFlagsChooseAccessTruncationAndCreation) {
    using F = BinaryFile;
    // read and write are what one-byte Read and Write return, with -1 for a refused direction and
    // 0 for end of file after truncation; after is the content once "N" lands where the read left
    // off, so kReadWrite reads 'o' and then writes at offset 1, giving "oNd".
    const struct { uint32_t mode; int64_t read, write; const char* after; } kCases[] = {
        {0, 1, -1, "old"}, {F::kRead, 1, -1, "old"}, {F::kWrite, -1, 1, "Nld"}, {F::kReadWrite, 1, 1, "oNd"},
        {F::kRead | F::kWrite, 1, 1, "oNd"}, {F::kReadWrite | F::kTruncate | F::kCreate, 0, 1, "N"},
    };
    for (const auto& c : kCases) {
        // A fresh directory per case lets each mode start from the same three-byte "old".
        TempDir dir;
        std::ofstream(dir / "f") << "old";
        BinaryFile file(W(dir / "f"), c.mode);
        char byte;
        EXPECT_EQ(file.Read(&byte, 1), c.read) << c.mode;
        EXPECT_TRUE(::fcntl(file.Descriptor(), F_GETFD) & FD_CLOEXEC);  // programs the server starts inherit nothing
        EXPECT_EQ(file.Write("N", 1), c.write) << c.mode;
        file.Close();
        std::ifstream in(dir / "f");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.after) << c.mode;
    }
}

TEST(BinaryFile, OwnershipMovesAndEndsWithTheObject) {
    TempDir dir;
    std::ofstream(dir / "a") << "A";
    int32_t first, second;
    {
        // Two opens of one file give two distinct descriptors, so the test can tell which one each
        // object closes.
        BinaryFile a(W(dir / "a"), BinaryFile::kRead), b(W(dir / "a"), BinaryFile::kRead);
        first = a.Descriptor();
        second = b.Descriptor();
        BinaryFile moved(std::move(a));
        EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
        // Move assignment must close b's own descriptor before taking first; fcntl on a closed
        // descriptor returns -1.
        b = std::move(moved);
        EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "the target's own file stayed open";
        EXPECT_EQ(b.Descriptor(), first);
    }
    // Only b held first when the scope ended, so its destructor alone must have closed it.
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
}

}  // namespace
}  // namespace qel::fnd::osdep
