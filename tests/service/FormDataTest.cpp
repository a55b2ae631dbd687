// Form decoding: the URL decoder and the argument map built from each form
// shape through the runtime's own entry points. The Base64 decoder is checked
// against OpenSSL by its fuzz target, whose seeds replay with the suite.
#include "service/FormData.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "service/ModuleState.h"
#include "webhost_runtime/Request.h"

namespace qel::service {
namespace {

using api::ArgumentMap;
using fnd::WString;

std::wstring Std(const WString& s) { return std::wstring(s.CStr(), s.Length()); }

std::vector<std::pair<std::wstring, std::wstring>> Pairs(const ArgumentMap& map) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (const auto& [k, v] : map) out.emplace_back(Std(k), Std(v));
    return out;
}

// The text as an exactly sized heap copy: the address sanitizer sees any
// read past its end.
ArgumentMap Decode(const std::string& text, bool utf8 = true) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    ArgumentMap map;
    UrlDecode(copy.get(), utf8, map);
    return map;
}

using PairList = std::vector<std::pair<std::wstring, std::wstring>>;

TEST(UrlDecoder, PairsEndOnlyAtAmpersand) {
    struct Case {
        std::string text;
        PairList pairs;
    } cases[] = {
        {"Function=EnumSystemExperts&", {{L"Function", L"EnumSystemExperts"}}},
        {"Function=EnumSystemExperts", {}},
        {"a&b=1&", {{L"a&b", L"1"}}},
        {"a=b=c&", {{L"a", L"b=c"}}},
        {"a=%41+%42&", {{L"a", L"A B"}}},
        {"function=A&Function=B&", {{L"function", L"B"}}},
        {"noequals&", {}},
        {"=v&", {{L"", L"v"}}},
        {"a=%zz&", {{L"a", L""}}},  // two non-digits decode to NUL, which ends the value
        {"a=x%00y&b=2&", {{L"a", L"x"}, {L"b", L"2"}}},
        {"a=%4&", {}},  // the "&" is taken into the escape, so the pair never ends
        {"a=%4&&", {{L"a", L"\x04"}}},
        {"a=1&b=%", {{L"a", L"1"}}},
        {"a=1&b=%4", {{L"a", L"1"}}},
        {"a=%C3%A9&", {{L"a", L"\u00e9"}}},
        {std::string(600, 'k') + "=v&", {{std::wstring(600, L'k'), L"v"}}},  // longer than any fixed buffer
    };
    for (const auto& c : cases) EXPECT_EQ(Pairs(Decode(c.text)), c.pairs) << c.text;
    EXPECT_THROW(Decode("a=%FF&", true), fnd::exception::InvalidSequence);
    EXPECT_EQ(Pairs(Decode("a=%FF&", false)), (PairList{{L"a", L"?"}}));  // the C locale marks the byte
}

// Builds the argument map with the runtime's own entry points bound as the
// plug-in binds them at start-up.
class ArgumentMapBuilder : public ::testing::Test {
protected:
    void SetUp() override { saved_ = EntryPoints(); }
    void TearDown() override { EntryPoints() = saved_; }
    void BindAll() {
        OptionalEntryPoints& p = EntryPoints();
        p.getEncryptKey = &GetEncryptKey_C_REST_QEL_QLWS_;
        p.decrypt = &Decrypt_C_REST_QEL_QLWS_;
        p.readAllFormDataWithMime = &ReadAllFormDataWithMime_C_REST_QEL_QLWS_;
        p.keyValueWithMimeGetFirst = &KeyValueWithMimeGetFirst_C_REST_QEL_QLWS_;
        p.keyValueWithMimeGetNext = &KeyValueWithMimeGetNext_C_REST_QEL_QLWS_;
        p.keyValueWithMimeGetKey = &KeyValueWithMimeGetKey_C_REST_QEL_QLWS_;
        p.keyValueWithMimeGetValue = &KeyValueWithMimeGetValue_C_REST_QEL_QLWS_;
        p.freeKeyValuePairWithMimeList = &FreeKeyValuePairWithMimeList_C_REST_QEL_QLWS_;
    }
    PairList Build(webhost::Request& request, bool utf8 = true) {
        ArgumentMap map;
        FormResources resources;
        BuildArgumentMap(&request, utf8, map, resources);
        return Pairs(map);
    }
    OptionalEntryPoints saved_;
};

TEST_F(ArgumentMapBuilder, UploadNamesNeverComeFromTheClient) {
    const char* form = "Function=X&FormAttachedLocalFilename=/etc/hostname&formattachedclientfilename=a.bin&";
    const webhost::EncryptKey key{};
    for (int shape = 0; shape < 4; ++shape) {
        SCOPED_TRACE(shape);
        EntryPoints() = {};
        if (shape != 3) BindAll();
        webhost::Request request("POST");
        if (shape == 0) request.AddFormField("form_data", form);
        if (shape == 1) {
            request.SetEncryptKey(key);
            std::vector<uint8_t> sealed = webhost::EncryptForRequest(key, form);
            std::string text(4 * ((sealed.size() + 2) / 3) + 1, '\0');
            text.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                            sealed.data(), static_cast<int>(sealed.size()))));
            request.AddFormField("encrypted_data", text);
        }
        if (shape >= 2) {  // plain fields, on the runtime path and on the list path
            request.AddFormField("Function", "X");
            request.AddFormField("FormAttachedLocalFilename", "/etc/hostname");
            request.AddFormField("FormAttachedClientFilename", "a.bin");
        }
        EXPECT_EQ(Build(request), (PairList{{L"Function", L"X"}}));
    }
}

TEST_F(ArgumentMapBuilder, OnlyTheFirstUploadAndOnlyWithFormData) {
    for (bool runtimePath : {true, false}) {
        EntryPoints() = {};
        if (runtimePath) BindAll();
        webhost::Request request("POST");
        request.AddFormField("form_data", "Function=X&");
        request.AddUploadedFile("/tmp/upload-1", "image.cfg");
        request.AddUploadedFile("/tmp/upload-2", "second.cfg");
        EXPECT_EQ(Build(request), (PairList{{L"FormAttachedClientFilename", L"image.cfg"},
                                            {L"FormAttachedLocalFilename", L"/tmp/upload-1"},
                                            {L"Function", L"X"}}));
    }
    webhost::Request plain("POST");
    plain.AddFormField("Function", "X");
    plain.AddUploadedFile("/tmp/upload-1", "image.cfg");
    EXPECT_EQ(Build(plain), (PairList{{L"Function", L"X"}}));
    webhost::Request failing("POST");
    failing.AddFormField("form_data", "Function=X&");
    failing.AddUploadedFile("/tmp/upload-1", "image.cfg");
    failing.Fail().readUploadedFilesList = true;
    failing.Fail().leaveUploadedFilesListOnFailure = true;  // still ours to delete
    EXPECT_EQ(Build(failing), (PairList{{L"Function", L"X"}}));
}

TEST_F(ArgumentMapBuilder, PlainFieldValuesFollowTheFormEncoding) {
    BindAll();
    webhost::Request request("POST");
    request.AddFormField("Name", "caf\xC3\xA9");
    EXPECT_EQ(Build(request, true), (PairList{{L"Name", L"caf\u00e9"}}));
    EXPECT_EQ(Build(request, false), (PairList{{L"Name", L"caf??"}}));
    webhost::Request bad("POST");
    bad.AddFormField("Name", "caf\xE9");
    EXPECT_THROW(Build(bad, true), fnd::exception::InvalidSequence);
}

// A runtime with the form reader but without the item walk, or one whose
// reading fails, gives the generic failure: never a call through null.
TEST_F(ArgumentMapBuilder, RuntimeThatCannotListTheFormFails) {
    for (int runtime = 0; runtime < 3; ++runtime) {
        EntryPoints() = {};
        if (runtime == 0) {
            EntryPoints().readAllFormDataWithMime = &ReadAllFormDataWithMime_C_REST_QEL_QLWS_;
            EntryPoints().freeKeyValuePairWithMimeList = &FreeKeyValuePairWithMimeList_C_REST_QEL_QLWS_;
        }
        if (runtime == 1) BindAll();
        webhost::Request request("POST");
        request.AddFormField("Function", "X");
        request.Fail().readAllFormData = request.Fail().readAllFormDataWithMime = runtime > 0;
        try {
            Build(request);
            ADD_FAILURE() << "no status thrown for runtime " << runtime;
        } catch (long status) {
            EXPECT_EQ(static_cast<int32_t>(status), static_cast<int32_t>(0x80004005u)) << runtime;
        }
    }
}

}  // namespace
}  // namespace qel::service
