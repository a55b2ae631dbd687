// The plug-in as the web server sees it: routes, statuses, exact documents in
// both encodings, form shapes and the lifecycle, through the five exported
// entry points.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PluginHost.h"

namespace qel::testing {
namespace {

using webhost::Request;

// The second expert's name fails to be read: experts written before it stay
// in the failure document.
constexpr std::string_view kExperts = R"({"experts": [
  {"programmaticName": "axis", "displayName": "Axis <Expert> & 'Co'", "version": "1.0",
   "productId": "{00112233-4455-6677-8899-aabbccddeeff}"},
  {"programmaticName": "net", "displayName": "R\u00e9seau \"2\" \ud800\udc00", "version": "2.1",
   "productId": "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
  {"programmaticName": "broken", "displayName": "x", "version": "1", "productId": "{00000000-0000-0000-0000-000000000001}"}],
 "faults": [{"operation": "GetProductDisplayName", "expert": "broken", "status": "0x80070005"}]})";

// The body expected for kExperts. Both product IDs come out in upper case, though the first is
// lower case in the model. The display names have <, >, &, ' and " written as entities. The é and
// the JSON surrogate pair appear as UTF-8, the pair as one four-byte character. "broken" has no
// entry because reading its name fails.
constexpr std::string_view kExpertsBody =
    "<SystemExperts>"
    "<ExpertInfo productID='{00112233-4455-6677-8899-AABBCCDDEEFF}' productDisplayName='Axis &lt;Expert&gt; "
    "&amp; &apos;Co&apos;' productVersion='1.0' programmaticName='axis' />"
    "<ExpertInfo productID='{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' productDisplayName='R\xC3\xA9seau "
    "&quot;2&quot; \xF0\x90\x80\x80' productVersion='2.1' programmaticName='net' />"
    "</SystemExperts>";

// EVP_EncodeBlock writes 4 characters for each started 3-byte group plus a terminating NUL, so the
// buffer holds one more than that. For example, 5 bytes give 4*((5+2)/3)+1 = 9, and the call
// returns 8.
std::string Base64(const std::vector<uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    // Shrinking to the returned length drops the NUL that EVP_EncodeBlock wrote.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Each byte i of the key is seed + 7*i, wrapped to a byte. Seeds 1 and 9 differ in every byte
// (byte 0 is 1 against 9), which gives the right and the wrong key for the encryption cases.
webhost::EncryptKey TestKey(uint8_t seed) {
    webhost::EncryptKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 7);
    return key;
}

// Its path is "/qelsysapi/Server": the mapping the tests use whenever they expect a request to
// reach the API.
const Mapping kServer(L"Server");
const std::string kForm = "application/x-www-form-urlencoded";

// Every case posts the same EnumSystemExperts form, so only the mapping name and the method
// differ. The expected answers show that the name and method are matched regardless of letter
// case. They also show that "itembindings" is answered on GET with its own UTF-8 document.
TEST(PluginRouting, MappingsAndMethods) {
    PluginHost host;
    struct Case {
        const wchar_t* mapping;
        const char* method;
        std::string answer;
    } cases[] = {
        // Refusals first: none of them reads the form or makes the framework.
        {L"Servers", "POST", Utf16Document("80004005")},
        {L"Server", "GET", Utf16Document("80004005")},
        {L"Server", "TOST", Utf16Document("80004005")},  // every letter of the method counts
        // A catalogue request with the wrong method is answered like an API failure.
        {L"ItemDefs", "POST", Utf16Document("80004005")},
        {L"server", "post", Utf16Document("0", "<SystemExperts />")},
        {L"SERVERFIRMWARE", "POST", Utf16Document("0", "<SystemExperts />")},
        {L"itembindings", "get", Utf8Document("allbindings", "1")},
    };
    for (const Case& c : cases) {
        // This is taken before the request, so a refused request can be shown to leave the number
        // of framework objects unchanged.
        const int32_t live = LiveFrameworkObjects();  // the announcer's framework among them
        Request request;
        // Post fills the request as a client would and returns it, so SetMethod replaces the
        // method it set.
        host.Post(request, "Function=EnumSystemExperts&").SetMethod(c.method);
        host.Run(Mapping(c.mapping), request);
        EXPECT_EQ(request.Output(), c.answer) << c.method;
        // A UTF-8 document starts with "<?xml", so its byte 1 is '?'. The UTF-16LE document has
        // byte 1 as the NUL after '<'. That byte alone tells which content type to expect.
        EXPECT_EQ(request.ResponseMimeType(), c.answer[1] == '?' ? "text/xml; charset=utf-8" : "text/xml; charset=utf-16le");
        // The answer is written exactly once, refusals included.
        EXPECT_EQ(request.Calls().writeOutput, 1u);
        // This matches every 80004005 answer, the ItemDefs POST included. It checks that none of
        // them read the form or made a framework.
        if (c.answer == Utf16Document("80004005")) {
            EXPECT_EQ(request.Calls().readAllFormDataWithMime, 0u);
            EXPECT_EQ(LiveFrameworkObjects(), live);
        }
    }
}

// Only "UTF-8", compared regardless of letter case, selects UTF-8. "UTF8", an empty value and no
// field at all fall back to UTF-16LE. The hr 80070005 is the fault kExperts gives "broken", with
// the two experts before it kept.
TEST(PluginDocument, ExpertsInEitherEncodingUpToTheFirstFailure) {
    PluginHost host(RuntimeVariant::kAll, kExperts);
    struct Case {
        const char* encoding;
        bool utf8;
    } cases[] = {{"UTF-8", true}, {"uTf-8", true}, {"UTF8", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        std::string form = "Function=EnumSystemExperts&";
        // A null encoding leaves the field out of the form entirely, which is a different case
        // from an empty value.
        if (c.encoding) form += std::string("response_encoding=") + c.encoding + "&";
        Request request;
        host.Run(kServer, host.Post(request, form));
        // The expectation is written once in UTF-8, and the UTF-16LE one is derived from it. This
        // way both encodings are held to the same content.
        const std::string utf8 = Utf8Document("QelSysAPI_Results", "80070005", kExpertsBody);
        EXPECT_EQ(request.Output(), c.utf8 ? utf8 : InUtf16(utf8)) << form;
    }
}

// The cases show the rules. The charset value is compared case-sensitively. An invalid %FF escape
// under UTF-8 is refused, and so is a pair without its closing '&'. The field name is matched by
// its start and by case, so "form_data2" is accepted while "xform_data" and "Form_Data" are not.
TEST(PluginForm, FieldsAndContentTypeDecideTheArguments) {
    struct Case {
        const char* field;
        std::string form;
        std::string contentType;
        const char* hr;
    } cases[] = {
        {"form_data", "Function=EnumSystemExperts&", kForm + "; charset=UTF-8", "0"},
        {"form_data", "Function=EnumSystemExperts&", kForm + "; charset=utf-8", "80004005"},  // "charset", not "UTF-8"
        {"form_data", "Function=EnumSystemExperts&", "multipart/form-data; boundary=x; charset=ISO-8859-1", "80004005"},
        {"form_data", "Function=EnumSystemExperts&bad=%FF&", kForm + "; charset=UTF-8", "80004005"},
        {"form_data", "Function=EnumSystemExperts", kForm, "80004005"},  // the pair never ends
        {"form_data", "function=Nothing&", kForm, "80004005"},
        {"form_data2", "Function=EnumSystemExperts&", kForm, "0"},
        {"xform_data", "Function=EnumSystemExperts&", kForm, "80004005"},
        {"Form_Data", "Function=EnumSystemExperts&", kForm, "80004005"},
    };
    PluginHost host;
    for (const Case& c : cases) {
        // The request is built by hand instead of with Post, so that the field name and the
        // content type can vary.
        Request request("POST");
        request.SetVariable("CONTENT_TYPE", c.contentType);
        request.AddFormField(c.field, c.form);
        host.Run(kServer, request);
        // hr "0" stands for the success document; any other value stands for a failure document
        // with that hr.
        const bool ok = std::string(c.hr) == "0";
        EXPECT_EQ(request.Output(), ok ? Utf16Document("0", "<SystemExperts />") : Utf16Document(c.hr))
            << c.field << " " << c.form << " " << c.contentType;
    }
}

TEST(PluginForm, PlainFieldsOnBothRuntimePaths) {
    // Only a runtime with ReadAllFormDataWithMime gets the richer path; every
    // other variant (and no runtime library at all) falls back to the list.
    // The entry points are used long after start-up; a runtime found as a
    // copy of its own must stay loaded for them.
    for (RuntimeVariant variant : {RuntimeVariant::kAll, RuntimeVariant::kNone, RuntimeVariant::kMissing,
                                   RuntimeVariant::kEncryptKeyOnly, RuntimeVariant::kNoMime, RuntimeVariant::kCopy}) {
        // A new host per variant gives each runtime library its own fresh shared directory.
        PluginHost host(variant);
        Request request("POST");
        request.SetVariable("CONTENT_TYPE", kForm);
        // Function and response_encoding are sent as separate fields, not packed into one
        // form_data text.
        request.AddFormField("Function", "EnumSystemExperts");
        request.AddFormField("response_encoding", "UTF-8");
        host.Run(kServer, request);
        EXPECT_EQ(request.Output(), Utf8Document("QelSysAPI_Results", "0", "<SystemExperts />"));
        // kCopy offers the same runtime code, so it takes the richer path just as kAll does.
        bool mime = variant == RuntimeVariant::kAll || variant == RuntimeVariant::kCopy;
        EXPECT_EQ(request.Calls().readAllFormDataWithMime, mime ? 1u : 0u);
        EXPECT_EQ(request.Calls().readAllFormData, mime ? 0u : 1u);
        // Every MIME list handed to the plug-in is freed, whichever path was taken.
        EXPECT_EQ(request.Calls().mimeListsFreed, request.Calls().mimeListsHandedOut);
    }
}

TEST(PluginEncryption, RoundTripsAndRefusals) {
    auto key = TestKey(1);
    // The form is sealed once with the seed-1 key. Each case then varies the runtime, the key or
    // the field text.
    const std::string sealed = Base64(webhost::EncryptForRequest(key, "Function=EnumSystemExperts&"));
    struct Case {
        RuntimeVariant variant;
        std::string field;
        bool withKey;
        uint8_t keySeed;
        const char* hr;
    } cases[] = {
        {RuntimeVariant::kAll, sealed, true, 1, "0"},
        {RuntimeVariant::kNoMime, sealed, true, 1, "0"},
        {RuntimeVariant::kNone, sealed, true, 1, "80040378"},
        {RuntimeVariant::kEncryptKeyOnly, sealed, true, 1, "80040378"},
        {RuntimeVariant::kMissing, sealed, true, 1, "80040378"},
        {RuntimeVariant::kAll, sealed, false, 1, "80004005"},      // the client has no key
        {RuntimeVariant::kAll, sealed, true, 9, "80004005"},       // the wrong key
        {RuntimeVariant::kAll, sealed + "A", true, 1, "8007000E"},  // not a Base64 length
        {RuntimeVariant::kAll, "", true, 1, "8007000E"},
    };
    for (const Case& c : cases) {
        // The variant is fixed at construction, so each case needs its own host.
        PluginHost host(c.variant);
        Request request("POST");
        request.SetVariable("CONTENT_TYPE", kForm);
        // Without SetEncryptKey the request carries no key at all; this is the "client has no key"
        // case.
        if (c.withKey) request.SetEncryptKey(TestKey(c.keySeed));
        request.AddFormField("encrypted_data", c.field);
        host.Run(kServer, request);
        const bool ok = std::string(c.hr) == "0";
        // As the cases show, kNoMime still decrypts, while kNone, kEncryptKeyOnly and kMissing
        // answer 80040378. Appending "A" to a Base64 text whose length is a multiple of 4 breaks
        // that length.
        EXPECT_EQ(request.Output(), ok ? Utf16Document("0", "<SystemExperts />") : Utf16Document(c.hr)) << c.hr;
    }
}

TEST(PluginLifecycle, FinalizeOrUnloadReleasesTheFrameworkOnce) {
    PluginHost host(RuntimeVariant::kAll, kExperts);
    Request first;
    host.Run(kServer, host.Post(first, "Function=EnumSystemExperts&"));
    // The request created a framework, so at least one object is alive.
    EXPECT_GT(LiveFrameworkObjects(), 0);
    host.Finalize();
    EXPECT_EQ(LiveFrameworkObjects(), 0);
    // A second Finalize must not release anything again. Pause and Resume after finalising must be
    // accepted too.
    host.Finalize();
    host.Pause();
    host.Resume();
    Request again;
    // After the finalise, the next request builds the framework again and must produce the same
    // document as before.
    host.Run(kServer, host.Post(again, "Function=EnumSystemExperts&"));
    EXPECT_EQ(again.Output(), first.Output());
    // A host may unload the plug-in without finalising it.
    host.UnloadWithoutFinalize();
    EXPECT_EQ(LiveFrameworkObjects(), 0);
}

TEST(PluginLifecycle, FrameworkFailureIsTheRequestStatus) {
    PluginHost host;
    // Without the device model, creating a framework fails on the simulated device.
    std::filesystem::remove(host.ShareDir() + "/sim/device.json");
    // The announcer made the framework at start-up; the next one is the
    // request's.
    host.Finalize();
    Request request;
    host.Run(kServer, host.Post(request, "Function=EnumSystemExperts&"));
    // The framework creation failure 80070002 becomes the hr of an otherwise empty document.
    EXPECT_EQ(request.Output(), Utf16Document("80070002"));
}

// Four threads each run 50 requests on the same host. Every answer must equal the single-threaded
// reference byte for byte.
TEST(PluginLifecycle, ConcurrentRequestsEachGetTheirDocument) {
    PluginHost host(RuntimeVariant::kAll, kExperts);
    Request reference;
    host.Run(kServer, host.Post(reference, "Function=EnumSystemExperts&"));
    std::vector<std::thread> threads;
    // Each thread counts only in its own slot, so no counter is written by two threads.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Request request;
                host.Run(kServer, host.Post(request, "Function=EnumSystemExperts&"));
                if (request.Output() != reference.Output()) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Comparing the whole vector shows which thread saw mismatches.
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qel::testing
