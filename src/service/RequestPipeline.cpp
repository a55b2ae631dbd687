// The request pipeline: routing, the status boundary and the result envelope.
#include "service/RequestPipeline.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/Dispatcher.h"
#include "api/FrameworkAccess.h"
#include "catalog/CatalogDocuments.h"
#include "foundation/Status.h"
#include "foundation/Tokenizer.h"
#include "foundation/osdep/IConv.h"
#include "service/FormData.h"
#include "service/ModuleState.h"
#include "service/RequestVariables.h"
#include "service/WebhostRuntime.h"
#include "xml/XmlElement.h"

namespace qel::service {

using fnd::NString;
using fnd::WString;

namespace {

constexpr const char* kApiRoot = "QelSysAPI_Results";
constexpr const char* kUtf8Declaration = "<?xml version='1.0' encoding='utf-8'?>";
constexpr const char* kUtf16Declaration = "<?xml version='1.0' encoding='utf-16le'?>";

// Room left before the body for the longest head: the UTF-16LE declaration,
// the longest root name and the longest status. The head is written into it
// once the status is known, so the body is never moved or copied.
constexpr uint32_t kHeadRoom = 2 * (41 + 1 + 17 + 5 + 8 + 21);

[[noreturn]] void Fail(int32_t status) { throw static_cast<long>(status); }

// Byte strings kept from one document to the next, so that a steady load
// writes its answers without allocating. One that grew past the cap (a
// large answer) is let go rather than held for ever.
class DocumentPool {
public:
    NString Take() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (count_ > 0) return std::move(kept_[--count_]);
        }
        return NString();
    }
    void Give(NString& bytes) noexcept {
        if (bytes.Capacity() > kKeptCapacity) return;
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ < kKept) kept_[count_++].Swap(bytes);
    }

private:
    static constexpr uint32_t kKeptCapacity = 256 * 1024;
    static constexpr size_t kKept = 8;
    std::mutex lock_;  // a leaf: nothing is called while it is held
    NString kept_[kKept];
    size_t count_ = 0;
};

DocumentPool& Documents() {
    static DocumentPool pool;
    return pool;
}

struct RequestState {
    int32_t status = fnd::kStatusOk;
    // Room for the head, then the body as it is written, in the answer's
    // encoding; the envelope's tail is appended at the end.
    NString document;
    NString debugText;  // UTF-8 markup
    const char* rootName = kApiRoot;
    bool utf8 = false;
    api::ArgumentMap args;
    FormResources form;

    xml::Encoding GetEncoding() const { return utf8 ? xml::Encoding::kUtf8 : xml::Encoding::kUtf16Le; }
};

bool IsMapping(const WString& name, const wchar_t* expected) { return fnd::EqualsNoCase(name, expected); }
bool IsMethod(const NString& method, const char* expected) { return fnd::EqualsNoCase(method, expected); }

void RunApiRoute(void* request, const NString& method, const WString& mapping, RequestState& state) {
    if (!IsMethod(method, "POST")) Fail(fnd::kStatusFail);
    int32_t ensured = api::EnsureFramework();
    if (ensured < 0) Fail(ensured);

    NString contentType = ReadRequestVariable(request, "CONTENT_TYPE");
    bool utf8Form = contentType.Find("UTF-8", 5, 0) != NString::npos;
    if (!utf8Form && contentType.Find("charset", 7, 0) != NString::npos) Fail(fnd::kStatusFail);

    BuildArgumentMap(request, utf8Form, state.args, state.form);
    // Read before the operation runs: the body is written in this encoding.
    if (const WString* encoding = api::FindArgument(state.args, L"response_encoding"))
        state.utf8 = fnd::EqualsNoCase(*encoding, L"UTF-8");

    xml::XmlOutput body(state.document, state.GetEncoding());
    int32_t status = api::DispatchFunction(state.args, body, state.debugText,
                                           IsMapping(mapping, L"ServerAuthenticated"),
                                           IsMapping(mapping, L"ServerFirmware"));
    body.Flush();
    if (status < 0) Fail(status);
    state.status = status;
}

void RunItemDefinitions(void* request, RequestState& state) {
    // Each name is answered once, in the order it first appears: a short
    // query naming one item over and over must not buy a huge answer.
    std::vector<WString> items;
    std::unordered_set<std::wstring> seen;
    fnd::Tokenizer tokens(fnd::osdep::Widen(ReadRequestVariable(request, "items")), WString(L","));
    while (tokens.HasMoreTokens()) {
        WString item = tokens.NextToken();
        if (seen.emplace(item.Data(), item.Length()).second) items.push_back(std::move(item));
    }
    WString language = fnd::osdep::Widen(ReadRequestVariable(request, "loc"));
    state.status = catalog::WriteItemDefinitions(items, language, state.document);
}

void Route(const webhost::RequestMapping* mapping, void* request, RequestState& state) {
    NString method = ReadRequestVariable(request, "REQUEST_METHOD");
    const WString none;
    const WString& name = mapping ? mapping->MappingName() : none;

    if (IsMapping(name, L"Server") || IsMapping(name, L"ServerAuthenticated") ||
        IsMapping(name, L"ServerFirmware")) {
        RunApiRoute(request, method, name, state);
    } else if (IsMapping(name, L"ItemBindings") || IsMapping(name, L"ItemDefs")) {
        // The method is checked before the flags are set, so a refused
        // catalogue request is answered like an API failure.
        if (!IsMethod(method, "GET")) Fail(fnd::kStatusFail);
        bool bindings = IsMapping(name, L"ItemBindings");
        state.utf8 = true;
        state.rootName = bindings ? "allbindings" : "definitions";
        if (bindings) state.status = catalog::WriteAllBindings(state.document);
        else RunItemDefinitions(request, state);
    } else {
        state.status = fnd::kStatusFail;
    }
}

// The envelope around the body already in place: the debug text and the end
// tag after it, then the declaration and the root's start tag in the room
// before it. Returns where the document starts.
const char* CompleteDocument(RequestState& state) {
    xml::XmlOutput out(state.document, state.GetEncoding());
    if (!state.debugText.IsEmpty()) {
        // UTF-8 markup, which the element re-encodes for a UTF-16LE answer.
        xml::XmlElement debug;
        debug.openRoot(&out, "DebugInformation");
        debug.writeMarkup(state.debugText);
        debug.close();
    }
    const uint32_t rootLength = static_cast<uint32_t>(std::strlen(state.rootName));
    out.PutAscii("</", 2);
    out.PutAscii(state.rootName, rootLength);
    out.PutAscii(">", 1);
    out.Flush();

    char head[kHeadRoom / 2];
    uint32_t length = 0;
    const auto put = [&head, &length](const char* text) {
        const size_t n = std::strlen(text);
        std::memcpy(head + length, text, n);
        length += static_cast<uint32_t>(n);
    };
    put(state.utf8 ? kUtf8Declaration : kUtf16Declaration);
    put("<");
    put(state.rootName);
    put(" hr='");
    char digits[9];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(static_cast<uint32_t>(state.status)));
    put(digits);
    put("' version='00010001'>");

    const uint32_t unit = state.utf8 ? 1 : 2;
    char* at = state.document.Data() + kHeadRoom - length * unit;
    for (uint32_t i = 0; i < length; ++i) {
        at[i * unit] = head[i];
        if (unit == 2) at[i * 2 + 1] = '\0';
    }
    return at;
}

}  // namespace

void RunRequest(const webhost::RequestMapping* mapping, void* request) noexcept {
    try {
        RequestState state;
        state.document = Documents().Take();
        state.document.Clear();
        state.document.CommitAppend(state.document.AppendRoom(kHeadRoom) + kHeadRoom);
        try {
            ReapAnnouncer();
            Route(mapping, request, state);
        } catch (long status) {
            state.status = static_cast<int32_t>(status);
        } catch (const std::bad_alloc&) {
            state.status = fnd::kStatusOutOfMemory;
        } catch (...) {
            // Anything else (text that is not valid UTF-8, a number out of
            // range, a listing that failed) must not read as success.
            state.status = fnd::kStatusFail;
        }
        state.form.Release();
        const char* start = CompleteDocument(state);
        const auto length = static_cast<uint32_t>(state.document.end() - start);
        SetHTTPResponseMimeType_C_REST_QEL_QLWS_(
            request, state.utf8 ? "text/xml; charset=utf-8" : "text/xml; charset=utf-16le");
        WriteOutput_C_REST_QEL_QLWS_(request, start, length);
        Documents().Give(state.document);
    } catch (...) {
        // Memory ran out or the writer overflowed while answering: the
        // request gets no body from the plug-in.
    }
}

}  // namespace qel::service
