// Tests of the runtime builds as the plug-in finds them: loaded by path, with
// optional entry points looked up by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "Request.h"
#include "service/WebhostRuntime.h"

namespace qel::webhost {
namespace {

// Entry points a build may leave out. All and Runtime expect every name here through AllOptional,
// while None, EncryptKeyOnly and NoMime list theirs by hand, so a name added here must stay
// unexported by those three or they fail.
const char* const kOptional[] = {
    "GetEncryptKey_C_REST_QEL_QLWS_",           "Decrypt_C_REST_QEL_QLWS_",
    "ReadAllFormDataWithMime_C_REST_QEL_QLWS_", "KeyValueWithMimeGetFirst_C_REST_QEL_QLWS_",
    "KeyValueWithMimeGetNext_C_REST_QEL_QLWS_", "KeyValueWithMimeGetKey_C_REST_QEL_QLWS_",
    "KeyValueWithMimeGetValue_C_REST_QEL_QLWS_", "FreeKeyValuePairWithMimeList_C_REST_QEL_QLWS_"};
// Entry points every build must export; each is checked on its own, so one missing name fails with
// that name in the message.
const char* const kRequired[] = {"ReadRequestVariable_C_REST_QEL_QLWS_", "SetHTTPResponseMimeType_C_REST_QEL_QLWS_",
                                 "WriteOutput_C_REST_QEL_QLWS_", "ReadAllFormData_C_REST_QEL_QLWS_",
                                 "ReadUploadedFilesList_C_REST_QEL_QLWS_"};

// Deleter for Library. unique_ptr calls it only for a non-null handle, so a failed dlopen is never
// passed to dlclose.
struct Closer {
    void operator()(void* handle) const noexcept { dlclose(handle); }
};
using Library = std::unique_ptr<void, Closer>;

Library Open(const char* path) {
    // RTLD_NOW resolves every symbol at load time, so an unresolved reference fails here with
    // dlerror's text. RTLD_LOCAL keeps one build's symbols out of the lookup for libraries loaded
    // later in the same process.
    Library library(dlopen(path, RTLD_NOW | RTLD_LOCAL));
    // On failure the empty Library is still returned; each caller ASSERTs on it to stop the test.
    EXPECT_TRUE(library) << path << ": " << dlerror();
    return library;
}

// One suite parameter: the shared object's path, whether it must carry the plug-in's fixed file
// name, and the exact set of optional names it exports.
struct Build {
    const char* path;
    bool isVariant;
    std::set<std::string> optional;
};

// Names the build in failure messages instead of dumping its bytes.
void PrintTo(const Build& build, std::ostream* out) { *out << build.path; }

std::set<std::string> AllOptional() { return {std::begin(kOptional), std::end(kOptional)}; }

class WebhostRuntimeVariants : public testing::TestWithParam<Build> {};

// Optional names are gathered and compared as a whole set, so an extra export fails just as a
// missing one does.
TEST_P(WebhostRuntimeVariants, ExportsExactlyItsOptionalEntryPoints) {
    const Build& build = GetParam();
    Library library = Open(build.path);
    ASSERT_TRUE(library);
    for (const char* name : kRequired) {
        EXPECT_NE(dlsym(library.get(), name), nullptr) << name;
    }
    std::set<std::string> found;
    for (const char* name : kOptional) {
        if (dlsym(library.get(), name)) found.insert(name);
    }
    EXPECT_EQ(found, build.optional);
    // The plug-in opens "libwebhost_runtime" from a directory it is given.
    if (build.isVariant) {
        // Only variants are held to this name; the base runtime at QEL_RUNTIME_LIB is exempt.
        EXPECT_EQ(std::filesystem::path(build.path).filename(), "libwebhost_runtime.so");
    }
}

// A variant serves a request object built here: same layout on both sides.
TEST_P(WebhostRuntimeVariants, ServesRequestsThroughItsOwnEntryPoints) {
    const Build& build = GetParam();
    Library library = Open(build.path);
    ASSERT_TRUE(library);
    Request request("POST");
    request.SetEncryptKey(EncryptKey{0x42});

    // The pointer type comes from the declaration in WebhostRuntime.h, so a signature change there
    // changes this cast with it.
    auto read = reinterpret_cast<decltype(&ReadRequestVariable_C_REST_QEL_QLWS_)>(
        dlsym(library.get(), "ReadRequestVariable_C_REST_QEL_QLWS_"));
    ASSERT_NE(read, nullptr);
    char buffer[32];
    // size starts as the buffer's capacity of 32 bytes, room for "POST" and its terminator.
    uint32_t size = sizeof buffer;
    EXPECT_EQ(read(&request, "REQUEST_METHOD", buffer, &size), 0);
    EXPECT_STREQ(buffer, "POST");

    auto getKey = reinterpret_cast<GetEncryptKeyFn>(dlsym(library.get(), "GetEncryptKey_C_REST_QEL_QLWS_"));
    // A build without GetEncryptKey, None in kBuilds, passes on the request-variable check alone.
    if (!getKey) return;
    uint8_t* key = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(getKey(&request, &key, &length), 0);
    ASSERT_EQ(length, kEncryptKeyLength);
    EXPECT_EQ(key[0], 0x42);
    // The returned key copy belongs to the test and is released here with std::free.
    std::free(key);
    // The call reached the request object built here exactly once, which shows both sides share
    // its layout.
    EXPECT_EQ(request.Calls().getEncryptKey, 1u);
}

// Order must match kBuildNames, which names each instantiation by its index.
const Build kBuilds[] = {
    {QEL_RUNTIME_LIB, false, AllOptional()},
    {QEL_RUNTIME_VARIANT_ALL, true, AllOptional()},
    {QEL_RUNTIME_VARIANT_NONE, true, {}},
    {QEL_RUNTIME_VARIANT_ENCRYPT_KEY_ONLY, true, {"GetEncryptKey_C_REST_QEL_QLWS_"}},
    {QEL_RUNTIME_VARIANT_NO_MIME, true, {"GetEncryptKey_C_REST_QEL_QLWS_", "Decrypt_C_REST_QEL_QLWS_"}},
};
const char* const kBuildNames[] = {"Runtime", "All", "None", "EncryptKeyOnly", "NoMime"};

// The name generator looks up kBuildNames by parameter position, giving names such as
// Builds/WebhostRuntimeVariants.ExportsExactlyItsOptionalEntryPoints/NoMime.
INSTANTIATE_TEST_SUITE_P(Builds, WebhostRuntimeVariants, testing::ValuesIn(kBuilds),
                         [](const testing::TestParamInfo<Build>& info) { return kBuildNames[info.index]; });

}  // namespace
}  // namespace qel::webhost
