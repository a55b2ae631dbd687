// Binary files: open modes, results on closed objects, large offsets.
#include "foundation/osdep/BinaryFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using testing::TempDir;
using testing::W;

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BinaryFile, ModeFlagsChooseAccessTruncationAndCreation) {
    using F = BinaryFile;
    struct { uint32_t mode; int64_t read, write; const char* after; } cases[] = {
        {0, 1, -1, "old"},                   {F::kRead, 1, -1, "old"},
        {F::kWrite, -1, 1, "Nld"},           {F::kReadWrite, 1, 1, "oNd"},
        {F::kRead | F::kWrite, 1, 1, "oNd"}, {F::kReadWrite | F::kCreate, 1, 1, "oNd"},
        {F::kReadWrite | F::kTruncate | F::kCreate, 0, 1, "N"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::ofstream(dir / "f") << "old";
        BinaryFile file(W(dir / "f"), c.mode);
        char byte;
        EXPECT_EQ(file.Read(&byte, 1), c.read) << c.mode;
        EXPECT_EQ(file.Write("N", 1), c.write) << c.mode;
        file.Close();
        EXPECT_EQ(Content(dir / "f"), c.after) << c.mode;
    }
    TempDir dir;
    BinaryFile created(W(dir / "new"), F::kReadWrite | F::kCreate);
    struct stat info {};
    ASSERT_EQ(::fstat(created.Descriptor(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // private to the owner
    EXPECT_TRUE(::fcntl(created.Descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(BinaryFile, FailedOpenThrowsOrLeavesTheObjectClosed) {
    TempDir dir;
    try {
        BinaryFile file(W(dir / "missing"), BinaryFile::kRead);
        ADD_FAILURE() << "no exception";
    } catch (const PosixError& e) {
        EXPECT_EQ(e.OSErrorCode(), ENOENT);
        EXPECT_STREQ(e.File(), "osdep/BinaryFile");
        EXPECT_EQ(e.Line(), 258);
    }
    BinaryFile file(W(dir / "missing"), BinaryFile::kRead, true);
    EXPECT_EQ(file.Descriptor(), -1);
    char buffer[4];
    errno = 0;
    EXPECT_EQ(file.Read(buffer, 4), -1);
    EXPECT_EQ(file.Write(buffer, 4), -1);
    EXPECT_EQ(file.Seek(0, BinaryFile::kFromStart), -1);
    EXPECT_EQ(errno, 0) << "a closed object made a system call";
    file.Close();

    EXPECT_EQ(file.Open(W(dir / "missing"), BinaryFile::kRead), -1);
    ASSERT_EQ(file.Open(W(dir / "new"), BinaryFile::kWrite | BinaryFile::kCreate), 0);
    int32_t fd = file.Descriptor();
    EXPECT_EQ(file.Open(W(dir / "new"), BinaryFile::kRead), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(file.Descriptor(), fd);
}

TEST(BinaryFile, OffsetsPastFourGiB) {
    TempDir dir;
    std::ofstream(dir / "f") << "0123456789";
    BinaryFile file(W(dir / "f"), BinaryFile::kReadWrite);
    ASSERT_EQ(file.Seek(-4, BinaryFile::kFromEnd), 6);
    // Offsets past 4 GiB survive on the 32-bit target too.
    const int64_t far = (int64_t{1} << 32) + 5;
    ASSERT_EQ(file.Seek(far, BinaryFile::kFromStart), far);
    EXPECT_EQ(file.Write("z", 1), 1);
    EXPECT_EQ(file.Seek(-1, BinaryFile::kFromCurrent), far);
}

TEST(BinaryFile, OwnershipMovesAndEndsWithTheObject) {
    TempDir dir;
    std::ofstream(dir / "a") << "A";
    int32_t first, second;
    {
        BinaryFile a(W(dir / "a"), BinaryFile::kRead);
        BinaryFile b(W(dir / "a"), BinaryFile::kRead);
        first = a.Descriptor();
        second = b.Descriptor();
        BinaryFile moved(std::move(a));
        EXPECT_FALSE(a.IsOpen());
        b = std::move(moved);
        EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "the target's own file stayed open";
        EXPECT_EQ(b.Descriptor(), first);
    }
    EXPECT_EQ(::fcntl(first, F_GETFD), -1);
}

}  // namespace
}  // namespace qel::fnd::osdep
