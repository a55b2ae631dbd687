// Fuzzes whole requests through qelsysapiRun: the built plug-in, loaded by
// the tests' host over the simulated device, answers each with exactly one
// well-formed document, in UTF-8 only when asked (or for the catalogue); the
// runtime gets every form list back, no framework object outlives the
// request, and the device keeps no file beyond its model and state.
//
// Input: the runtime variant ("none", "no-mime", "encrypt-key-only", else
// all), the mapping, the method and the content type on the first four
// lines, then one line per field: "?name=value" sets a request variable,
// "name=value" adds a form field.
#include <libxml/parser.h>

#include "FuzzSupport.h"
#include "service/FormData.h"
#include "service/PluginHost.h"

using namespace qel;
using fuzz::EqualsNoCase;
namespace fs = std::filesystem;

namespace {

// Never destroyed: finalising the plug-in from an exit handler would find its
// own statics gone. Only its directory is removed at exit.
testing::PluginHost& Host() {
    static testing::PluginHost* host = new testing::PluginHost(testing::RuntimeVariant::kAll);
    static const fuzz::ScratchDirectory share = [] {
        // The simulated device's model and catalogue.
        fs::copy(QEL_SAMPLE_SHARE, host->ShareDir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return fuzz::ScratchDirectory{host->ShareDir()};
    }();
    return *host;
}

// Links the variant where the plug-in looks for its runtime, then starts the
// plug-in again so that it binds the entry points this variant has.
void UseRuntime(std::string_view name) {
    static std::string current = QEL_RUNTIME_VARIANT_ALL;
    const std::string path = name == "none"               ? QEL_RUNTIME_VARIANT_NONE
                             : name == "no-mime"          ? QEL_RUNTIME_VARIANT_NO_MIME
                             : name == "encrypt-key-only" ? QEL_RUNTIME_VARIANT_ENCRYPT_KEY_ONLY
                                                          : QEL_RUNTIME_VARIANT_ALL;
    if (path == current) return;
    const std::string link = Host().ShareDir() + "/QelWebServer/libwebhost_runtime.so";
    fs::remove(link);
    fs::create_symlink(current = path, link);
    Host().Init();
}

// Whether the client asked for UTF-8, where the form tells without its
// cipher: form data read with the plug-in's own decoder (fuzzed on its own),
// plain fields compared as the plug-in compares them. The runtime variants
// differ in whether a NUL ends a field, so no answer for such fields.
std::optional<bool> AskedForUtf8(const webhost::Request& request) {
    const std::string* contentType = request.FindVariable("CONTENT_TYPE");
    const bool utf8Form = contentType && std::string_view(contentType->c_str()).find("UTF-8") != std::string::npos;
    std::optional<bool> asked = false;
    for (const auto& [key, value] : request.FormFields()) {
        if (key.starts_with("encrypted_data") || (key + value).find('\0') != std::string::npos) return std::nullopt;
        if (key.starts_with("form_data")) {
            api::ArgumentMap args;
            const char* text = value.c_str();
            const auto decode = [&] { return service::UrlDecode(text, utf8Form, args), true; };
            if (!fuzz::Try<fnd::exception::Exception>(decode)) return std::nullopt;
            const fnd::WString* encoding = api::FindArgument(args, L"response_encoding");
            return encoding && fnd::EqualsNoCase(*encoding, L"UTF-8");
        }
        if (std::any_of(key.begin(), key.end(), [](char c) { return c & 0x80; })) asked.reset();
        else if (asked && EqualsNoCase(key, "response_encoding")) asked = EqualsNoCase(value, "UTF-8");
    }
    return asked;
}

void CheckAnswer(const webhost::Request& request, std::string_view mapping) {
    const webhost::Request::CallCounts& calls = request.Calls();
    FUZZ_CHECK(calls.setResponseMimeType == 1 && calls.writeOutput == 1, "not exactly one answer");
    FUZZ_CHECK(calls.mimeListsHandedOut == calls.mimeListsFreed, "a form list was not given back");
    const std::string& out = request.Output();
    const bool utf8 = request.ResponseMimeType() == "text/xml; charset=utf-8";
    FUZZ_CHECK(utf8 || request.ResponseMimeType() == "text/xml; charset=utf-16le", "an unknown mime type");
    const std::string declaration = std::string("<?xml version='1.0' encoding='") + (utf8 ? "utf-8'?>" : "utf-16le'?>");
    FUZZ_CHECK(out.starts_with(utf8 ? declaration : testing::Utf16(declaration)), "the declaration is not the encoding's");

    const bool api = EqualsNoCase(mapping, "Server") || EqualsNoCase(mapping, "ServerAuthenticated") ||
                     EqualsNoCase(mapping, "ServerFirmware");
    const bool bindings = EqualsNoCase(mapping, "ItemBindings");
    const bool catalogue = (bindings || EqualsNoCase(mapping, "ItemDefs")) && EqualsNoCase(request.Method().c_str(), "GET");
    if (!api && !catalogue) return FUZZ_CHECK(out == testing::Utf16Document("80004005"), "a bad route was not refused");
    xmlDoc* doc = xmlReadMemory(out.data(), static_cast<int>(out.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    FUZZ_CHECK(doc, "the document is not well-formed");
    xmlChar* status = xmlGetProp(xmlDocGetRootElement(doc), BAD_CAST "hr");
    const std::string name = reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name),
                      hr = status ? reinterpret_cast<const char*>(status) : "";
    xmlFree(status);
    xmlFreeDoc(doc);
    const bool failed = hr.size() == 8 && hr[0] >= '8' && hr.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    FUZZ_CHECK(hr == "0" || hr == "1" || failed, "the status is neither a success nor a failure");
    if (catalogue)
        return FUZZ_CHECK(utf8 && (hr == "0" || hr == "1") && name == (bindings ? "allbindings" : "definitions"),
                          "a catalogue answer is not a UTF-8 catalogue");
    FUZZ_CHECK(name == "QelSysAPI_Results", "an API answer's root");
    if (const std::optional<bool> asked = AskedForUtf8(request))
        FUZZ_CHECK(utf8 ? *asked : !*asked || failed, "the answer is not in the encoding asked for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> lines = fuzz::Lines(fuzz::Bytes(data, size));
    lines.resize(std::max<size_t>(lines.size(), 4));
    UseRuntime(lines[0]);
    // The host's mapping object holds a C string, as the web server's does.
    const std::string_view mappingName = lines[1].substr(0, lines[1].find('\0'));
    webhost::Request request(lines[2]);
    request.SetVariable("CONTENT_TYPE", lines[3]);
    request.SetEncryptKey(webhost::EncryptKey{0x51, 0xE7});
    for (size_t i = 4; i < lines.size(); ++i) {
        std::string_view value = lines[i].substr(lines[i].starts_with('?'));
        const std::string_view key = fuzz::Take(value, '=');
        lines[i].starts_with('?') ? request.SetVariable(key, value) : request.AddFormField(key, value);
    }
    Host().Run(testing::Mapping(fuzz::Latin1(mappingName).CStr()), request);
    CheckAnswer(request, mappingName);

    // Only the framework object itself may stay alive between requests.
    // After a mapping that may change the device, the framework is released
    // and the device is back in factory state, so that every input replays
    // alike.
    const bool changes = EqualsNoCase(mappingName, "ServerAuthenticated") || EqualsNoCase(mappingName, "ServerFirmware");
    if (changes) Host().Finalize();
    FUZZ_CHECK(testing::LiveFrameworkObjects() <= (changes ? 0 : 1), "a framework object outlived its request");
    if (!changes) return 0;
    for (const auto& entry : fs::directory_iterator(Host().ShareDir() + "/sim"))
        FUZZ_CHECK(entry.path().filename() == "device.json" || entry.path().filename() == "device.state.json",
                   "the device left a file behind");
    fs::remove(Host().ShareDir() + "/sim/device.state.json");
    return 0;
}
