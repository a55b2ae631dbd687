// Shared directories and lock files: opened up to every local user when
// created, and never through a link planted in the world-writable directory.
#include "foundation/osdep/CreateSharedUnixDir.h"
#include "foundation/osdep/CreateSharedUnixFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "foundation/Exception.h"
#include "foundation/FoundationTestSupport.h"

namespace qel::fnd::osdep {
namespace {

using namespace qel::fnd::testing;

mode_t Bits(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(CreateSharedUnixDir, OpensUpWhatItCreatesButNeverALinkedDirectory) {
    TempDir dir;
    const mode_t old = ::umask(022);
    CreateSharedUnixDir(W(dir / "a/b/"));
    ::umask(old);
    EXPECT_EQ(Bits(dir / "a"), 0700u);
    EXPECT_EQ(Bits(dir / "a/b"), 0777u);
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "planted").c_str()), 0);
    for (const char* name : {"planted", "planted/"}) {
        auto e = ThrownBy<PosixError>([&] { CreateSharedUnixDir(W(dir / name)); });
        ASSERT_TRUE(e) << name;
        // Linux reports a link opened as a directory without following it as
        // "not a directory".
        EXPECT_TRUE(e->OSErrorCode() == ENOTDIR || e->OSErrorCode() == ELOOP) << name;
    }
    EXPECT_EQ(Bits(dir / "a"), 0700u);
}

TEST(CreateSharedUnixFile, CreatesTheFileForEveryoneButNeverThroughALink) {
    TempDir dir;
    const mode_t old = ::umask(077);
    const int32_t fd = CreateSharedUnixFile(NString((dir / "lock").c_str()));
    ::umask(old);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);  // programs the server starts inherit nothing
    ::close(fd);
    EXPECT_EQ(Bits(dir / "lock"), 0666u);
    std::ofstream(dir / "secret") << "private";
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "planted").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "dangling").c_str()), 0);
    for (const char* name : {"planted", "dangling"}) {
        auto e = ThrownBy<PosixError>([&] { ::close(CreateSharedUnixFile(NString((dir / name).c_str()))); });
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->OSErrorCode(), ELOOP) << name;
    }
    EXPECT_EQ(Bits(dir / "secret"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace qel::fnd::osdep
