// Firmware, reset and diagnostics through the dispatcher, against fake
// framework interfaces: arguments passed on, exact output, statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "FakeFramework.h"
#include "foundation/Status.h"

namespace qel::api::testing {
namespace {

// A failure status for the fakes to return, so the tests can check that it reaches the result
// unchanged.
const int32_t kBroken = fnd::Status(0x8ABC0042u);

TEST(CheckFirmwareStatus, WritesTheStateInHexadecimal) {
    FakeFramework fake;
    Dispatch dispatch(fake);
    auto r = dispatch.Run({{L"Function", L"CheckFirmwareStatus"}, {L"Plugins", L"P"}}, false, false);
    EXPECT_EQ(r.status, 0);
    // The firmware version is escaped on its way into the attribute, so "<beta>" comes out as
    // entities.
    EXPECT_EQ(r.body,
              L"<CheckFirmwareResult state='2' percentComplete='64' requiresRestart='1'"
              L" firmwareVersion='5.1 &lt;beta&gt;' />");
    // The node the framework receives is "//localhost" joined with the Plugins argument.
    EXPECT_EQ(fake.firmware.log, std::vector<std::wstring>{L"check //localhost/P"});

    fake.firmware.status = kBroken;
    // Without Plugins the node is plain "//localhost". The framework's failure is thrown with its
    // status unchanged and leaves the body empty.
    r = dispatch.Run({{L"Function", L"CheckFirmwareStatus"}});
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);
    EXPECT_EQ(r.body, L"");
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

// Each case holds the request arguments, the one line the fake firmware logs for the call, and the
// expected body.
TEST(FirmwareOperations, PassArgumentsAndWriteTheirResults) {
    struct Case {
        std::vector<std::pair<const wchar_t*, std::wstring>> args;
        std::wstring call;
        std::wstring body;
    } cases[] = {
        {{{L"Function", L"BeginFirmwareChange"}, {L"StopTasks", L"1"}, {L"ImageLength", L"0x100"}},
         L"begin //localhost 1 256", L"<DetailedResult>ok</DetailedResult>"},
        {{{L"Function", L"UpdateFirmwareVersion"},
          {L"RequestToken", L"tok"},
          {L"Overwrite", L"1"},
          {L"FirmwareVersion", L"5.2"}},
         L"version //localhost tok 1 5.2", L""},
        {{{L"Function", L"EraseFirmware"}, {L"RequestToken", L"tok"}}, L"erase //localhost tok", L""},
    };
    // "ImageLength" is given as "0x100" and reaches the framework as 256, so the argument is read
    // as hexadecimal before the call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        FakeFramework fake;
        Dispatch dispatch(fake);
        ArgumentMap map;
        for (const auto& [k, v] : c.args) map[WString(k)] = WString(v.c_str());
        auto r = dispatch.Run(map, false, true);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(fake.firmware.log, std::vector<std::wstring>{c.call});

        // The framework's failure fails the request; a detailed result
        // already written stays.
        fake.firmware.status = kBroken;
        // The same map is run a second time, now against a framework that fails.
        r = dispatch.Run(map, false, true);
        EXPECT_TRUE(r.thrown);
        EXPECT_EQ(r.status, kBroken);
        EXPECT_EQ(r.body, c.body);

        // Each required argument missing: nothing is called.
        for (const auto& [key, value] : c.args) {
            // Function is never removed, because without it no operation would be chosen at all.
            if (std::wstring(key) == L"Function") continue;
            ArgumentMap partial = map;
            partial.erase(WString(key));
            // The log is cleared each time, so an empty log proves that this partial run called
            // nothing.
            fake.firmware.log.clear();
            r = dispatch.Run(partial, false, true);
            EXPECT_EQ(r.status, fnd::kStatusFail) << key;
            EXPECT_EQ(r.body, L"");
            EXPECT_TRUE(fake.firmware.log.empty());
        }
        fake.ExpectAllReleased();
    }
    ExpectNoLeaks();
}

TEST(DiagnosticOperations, PassArgumentsAndWriteTheirResults) {
    FakeFramework fake;
    // The detail holds markup characters and U+0001, which XML forbids. It comes out as entities
    // and a "?".
    fake.diagnostics.detail = L"fan <2>\x1";
    Dispatch dispatch(fake);
    // DiagnosticMode "F" reaches the framework as 15, read as hexadecimal.
    auto r = dispatch.Run({{L"Function", L"PerformDeviceReset"}, {L"DiagnosticMode", L"F"}}, true, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, L"");
    r = dispatch.Run({{L"Function", L"DiagnosticSelfTest"}, {L"DiagnosticMode", L"2"}, {L"Plugins", L"P"}}, true,
                     false);
    EXPECT_EQ(r.body, L"<DetailedResult>fan &lt;2&gt;?</DetailedResult>");
    // The position counts characters of the escaped text. "fan " is 4, "&lt;" brings it to 8, "2"
    // to 9 and "&gt;" to 13, so the "?" sits at index 13, written as D.
    EXPECT_EQ(r.debug, L"<InvalidChar item='//localhost/P'  position='D'/>");
    fake.diagnostics.status = kBroken;
    // The fake writes its detail before failing, and that detailed result stays in the body
    // although the request fails.
    r = dispatch.Run({{L"Function", L"DiagnosticSelfCalibrate"}}, true, false);
    EXPECT_TRUE(r.thrown);
    EXPECT_EQ(r.status, kBroken);
    EXPECT_EQ(r.body, L"<DetailedResult>fan &lt;2&gt;?</DetailedResult>");
    EXPECT_EQ(fake.diagnostics.log,
              (std::vector<std::wstring>{L"reset //localhost 15", L"test //localhost/P 2", L"calibrate //localhost"}));

    fake.diagnostics.log.clear();
    // DiagnosticSelfTest without DiagnosticMode fails with kStatusFail before the framework is
    // reached.
    r = dispatch.Run({{L"Function", L"DiagnosticSelfTest"}}, true, false);
    EXPECT_EQ(r.status, fnd::kStatusFail);
    EXPECT_TRUE(fake.diagnostics.log.empty());
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

// RequestToken is supplied so that the missing interface, not a missing argument, is what fails
// EraseFirmware.
TEST(DeviceOperations, AFrameworkWithoutTheInterfaceFailsThem) {
    FakeFramework fake;
    fake.offersFirmware = false;
    fake.offersDiagnostics = false;
    Dispatch dispatch(fake);
    for (const wchar_t* name : {L"CheckFirmwareStatus", L"DiagnosticSelfCalibrate", L"EraseFirmware"}) {
        auto r = dispatch.Run({{L"Function", name}, {L"RequestToken", L"t"}});
        EXPECT_TRUE(r.thrown);
        EXPECT_EQ(r.status, fnd::kStatusNoInterface) << name;
        EXPECT_EQ(r.body, L"");
    }
}

// An uploaded file in a fresh temporary directory.
class UploadedFile {
public:
    // mkdtemp rewrites the trailing XXXXXX of the array in place and creates the directory.
    explicit UploadedFile(const std::string& content) {
        char dir[] = "/tmp/qel_upload_XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/upload.bin";
        std::ofstream(path_, std::ios::binary) << content;
    }
    // The file goes first, because rmdir removes only an empty directory.
    ~UploadedFile() {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The path is widened byte by byte, which keeps the ASCII names built here intact.
    std::wstring Path() const { return std::wstring(path_.begin(), path_.end()); }
    // A path in the same directory that is never created.
    std::wstring Missing() const { return std::wstring(dir_.begin(), dir_.end()) + L"/none.bin"; }

private:
    std::string dir_, path_;
};

// The client filename and the image size appear in the fake's log line. The local filename is the
// file whose content is handed over.
Dispatch::Result UploadImage(Dispatch& dispatch, const std::wstring& path) {
    return dispatch.Run({{L"Function", L"UpdateFirmwareImage"},
                         {L"RequestToken", L"tok"},
                         {L"Overwrite", L"0"},
                         {L"FormAttachedLocalFilename", path},
                         {L"FormAttachedClientFilename", L"fw.img"}},
                        false, true);
}

TEST(UpdateFirmwareImage, HandsTheFileContentToTheFramework) {
    // The length is given explicitly, so the leading NUL and the 0xFF byte stay part of the 8
    // bytes.
    const std::string content("\x00\x01\xFFimage", 8);
    UploadedFile file(content);
    FakeFramework fake;
    // With keepImage the fake holds its own reference to the image after the call returns.
    fake.firmware.keepImage = true;
    Dispatch dispatch(fake);
    auto r = UploadImage(dispatch, file.Path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, L"");
    EXPECT_EQ(std::string(fake.firmware.imageBytes.begin(), fake.firmware.imageBytes.end()), content);
    EXPECT_EQ(fake.firmware.log, std::vector<std::wstring>{L"image //localhost tok 0 fw.img 8"});
    fake.ExpectAllReleased();

    // The framework's own reference keeps the image alive after the request.
    IkrSysBinaryImage* kept = fake.firmware.keptImage;
    ASSERT_NE(kept, nullptr);
    uint32_t size = 0;
    EXPECT_EQ(kept->GetSize(&size), 0);
    EXPECT_EQ(size, 8u);
    // Release returning 0 shows that the fake's reference was the last one, so the request
    // released every reference of its own.
    EXPECT_EQ(kept->Release(), 0u);
    ExpectNoLeaks();
}

TEST(UpdateFirmwareImage, ImagesAreNotCopiedIntoTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators do not report to mallinfo2";
#endif
    // A sparse file of 1 GiB: its pages cost nothing unless it is copied.
    UploadedFile file("VERSION=7.1\n");
    const std::wstring wide = file.Path();
    // Extending to 1 << 30 bytes gives the 1073741824 expected in the log. Only the first 12 bytes
    // hold data.
    ASSERT_EQ(truncate(std::string(wide.begin(), wide.end()).c_str(), off_t{1} << 30), 0);
    FakeFramework fake;
    Dispatch dispatch(fake);
    const size_t before = HeapInUse();
    EXPECT_EQ(UploadImage(dispatch, wide).status, 0);
    EXPECT_EQ(fake.firmware.log, std::vector<std::wstring>{L"image //localhost tok 0 fw.img 1073741824"});
    EXPECT_EQ(std::string(fake.firmware.imageBytes.begin(), fake.firmware.imageBytes.begin() + 12), "VERSION=7.1\n");
    // Heap growth up to the call must stay under 16 MiB. The min keeps the subtraction from
    // wrapping if the heap shrank.
    EXPECT_LT(fake.firmware.heapInUseAtCall - std::min(before, fake.firmware.heapInUseAtCall), size_t{16} << 20);
}

TEST(UpdateFirmwareImage, EmptyMissingAndRefusedUploads) {
    UploadedFile empty("");
    FakeFramework fake;
    Dispatch dispatch(fake);
    // An empty file is still accepted and reaches the framework with size 0.
    auto r = UploadImage(dispatch, empty.Path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fake.firmware.log, std::vector<std::wstring>{L"image //localhost tok 0 fw.img 0"});

    // Only a regular file is an image; a FIFO is refused without waiting
    // for a writer that never comes.
    fake.firmware.log.clear();
    // The directory is taken from the missing path by cutting at its last slash.
    const std::wstring dir = empty.Missing().substr(0, empty.Missing().rfind(L'/'));
    const std::string fifo = std::string(dir.begin(), dir.end()) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A missing file, a directory and a FIFO each fail with kStatusBadUpload, and none of them
    // reaches the framework.
    for (const std::wstring& path : {empty.Missing(), dir, std::wstring(fifo.begin(), fifo.end())}) {
        r = UploadImage(dispatch, path);
        EXPECT_TRUE(r.thrown);
        EXPECT_EQ(r.status, fnd::kStatusBadUpload);
    }
    EXPECT_TRUE(fake.firmware.log.empty());
    // The FIFO is removed here so that the UploadedFile destructor's rmdir finds the directory
    // empty.
    std::remove(fifo.c_str());

    // A refusal by the framework is passed on as the request's status.
    fake.firmware.status = kBroken;
    r = UploadImage(dispatch, empty.Path());
    EXPECT_EQ(r.status, kBroken);
    fake.ExpectAllReleased();
    ExpectNoLeaks();
}

}  // namespace
}  // namespace qel::api::testing
