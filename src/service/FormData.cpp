// Form data: the URL decoder, the Base64 decoder and the three form shapes.
#include "service/FormData.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/IntegerText.h"
#include "foundation/Status.h"
#include "foundation/Utf.h"
#include "foundation/osdep/IConv.h"
#include "service/ModuleState.h"
#include "service/WebhostRuntime.h"

namespace qel::service {

using fnd::NString;
using fnd::WString;

namespace {

// The status is thrown as a long. BuildArgumentMap's callers see a failure as an exception, not as
// a return value.
[[noreturn]] void Fail(int32_t status) { throw static_cast<long>(status); }

WString MakeWide(const NString& bytes, bool utf8) {
    // A decoded NUL ends the piece, as it would in a C buffer.
    NString::size_type end = bytes.Find('\0');
    const char* data = bytes.CStr();
    uint32_t count = end == NString::npos ? bytes.Length() : end;
    // For example, "a%00b" decodes to 'a', NUL, 'b', and only "a" is widened. A non-UTF-8 form is
    // converted by IConv with an empty code-set name.
    return utf8 ? fnd::Utf8ToWide(data, count) : fnd::osdep::IConv(data, count, "");
}

enum class Shape { kNone, kFormData, kEncrypted };

// The names are ASCII, which every code set a form comes in spells alike:
// a runtime's narrow key is looked at as it is, without a conversion.
template <typename View>
Shape ShapeOfKey(View key) {
    // Each element of the key is widened to uint32 before it is compared with the prefix byte. A
    // key shorter than the prefix fails, and any longer key with the prefix matches, so
    // "form_data2" counts as form data.
    const auto startsWith = [&key](const char* prefix) {
        for (size_t i = 0; prefix[i]; ++i)
            if (i >= key.size() || static_cast<uint32_t>(key[i]) != static_cast<unsigned char>(prefix[i])) return false;
        return true;
    };
    if (startsWith("form_data")) return Shape::kFormData;
    if (startsWith("encrypted_data")) return Shape::kEncrypted;
    return Shape::kNone;
}

// Both the standard alphabet ('+', '/') and the URL-safe one ('-', '_') are accepted, even mixed
// together. '=' and every other byte give -1.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

constexpr const wchar_t* kUploadClientName = L"FormAttachedClientFilename";
constexpr const wchar_t* kUploadLocalName = L"FormAttachedLocalFilename";

// Where an upload was stored is the web server's word, never the client's: a
// client naming a server file here would have it opened as its firmware
// image. So whatever a form says under these keys is dropped, in every shape.
void DropUploadNames(api::ArgumentMap& args) {
    for (const wchar_t* name : {kUploadClientName, kUploadLocalName})
        if (auto it = args.find(std::wstring_view(name)); it != args.end()) args.erase(it);
}

// Only the first uploaded file is recorded. The list is freed whatever the read returned. This
// runs after DropUploadNames, so these two values are the only ones under the keys.
void RecordFirstUpload(void* request, api::ArgumentMap& args) {
    webhost::UploadedFilesList* list = nullptr;
    int32_t rc = ReadUploadedFilesList_C_REST_QEL_QLWS_(request, &list);
    std::unique_ptr<webhost::UploadedFilesList> owned(list);  // ours whatever the result
    if (rc != 0 || !owned) return;
    if (const webhost::UploadedFile* file = owned->GetFirst()) {
        args[WString(kUploadClientName)] = file->clientFileName;
        args[WString(kUploadLocalName)] = file->localFileName;
    }
}

}  // namespace

void FormResources::Release() noexcept {
    // A second call does nothing. Each pointer is also set to null as it is freed.
    if (released_) return;
    released_ = true;
    delete std::exchange(list, nullptr);
    decoded.clear();
    decoded.shrink_to_fit();
    std::free(std::exchange(key, nullptr));
    std::free(std::exchange(decryptedText, nullptr));
    // mimeList is freed only when the runtime offers the function for it; otherwise the pointer is
    // left as it is.
    if (auto freeList = EntryPoints().freeKeyValuePairWithMimeList) freeList(std::exchange(mimeList, nullptr));
}

// The first '=' switches to the value, and later '=' bytes stay literal in it. An '&' before any
// '=' stays in the key. A pair is stored at each '&' after a value began, and a repeated key
// overwrites the earlier one.
void UrlDecode(const char* text, bool utf8, api::ArgumentMap& args) {
    NString key;
    NString value;
    bool inValue = false;
    for (const char* p = text; *p;) {
        NString& current = inValue ? value : key;
        char c = *p;
        if (c == '%') {
            // Two hexadecimal digits; an escape cut short by the end of the
            // text is read from what is there, never beyond it.
            uint32_t available = p[1] == '\0' ? 0 : (p[2] == '\0' ? 1 : 2);
            wchar_t digits[3] = {};
            for (uint32_t i = 0; i < available; ++i) digits[i] = static_cast<unsigned char>(p[1 + i]);
            uint32_t byte = fnd::StringToInteger<uint32_t>(WString(digits, available), 16);
            current.PushBack(static_cast<char>(byte & 0xFF));
            p += 1 + available;
            continue;
        }
        if (c == '+') {
            current.PushBack(' ');
        } else if (c == '=' && !inValue) {
            inValue = true;
        } else if (c == '&' && inValue) {
            // Both sides are widened separately, so a NUL decoded in either ends that side only.
            args[MakeWide(key, utf8)] = MakeWide(value, utf8);
            key.Clear();
            value.Clear();
            inValue = false;
        } else {
            current.PushBack(c);
        }
        ++p;
    }
}

bool Base64Decode(const NString& text, std::vector<uint8_t>& out) {
    uint32_t n = text.Length();
    // The length must be a positive multiple of 4. "QUJD" gives 3 bytes, "QUI=" gives 2 and "QQ=="
    // gives 1. An '=' that is third but not fourth is rejected.
    if (n == 0 || n % 4 != 0) return false;
    uint64_t length = static_cast<uint64_t>(n) / 4 * 3;
    if (text[n - 1] == '=') length -= text[n - 2] == '=' ? 2 : 1;
    else if (text[n - 2] == '=') return false;
    out.assign(static_cast<size_t>(length), 0);

    size_t written = 0;
    for (uint32_t i = 0; i + 4 <= n; i += 4) {
        unsigned char c0 = text[i], c1 = text[i + 1], c2 = text[i + 2], c3 = text[i + 3];
        int a = Base64Value(c0), b = Base64Value(c1), c = Base64Value(c2), d = Base64Value(c3);
        // A block with a byte outside both alphabets ends the decoding. The bytes not written stay
        // 0, and the result is still true.
        if (a < 0 || b < 0) break;
        if (c2 == '=' && c3 != '=') break;
        if ((c < 0 && c2 != '=') || (d < 0 && c3 != '=')) break;
        auto put = [&](int byte) {
            // Writes past the computed length are dropped. A block like "QQ==" in the middle would
            // otherwise make later blocks overrun the buffer.
            if (written < out.size()) out[written++] = static_cast<uint8_t>(byte & 0xFF);
        };
        put((a << 2) | (b >> 4));
        if (c2 != '=') put((b << 4) | (c >> 2));
        if (c3 != '=') put((c << 6) | d);
    }
    return true;
}

void BuildArgumentMap(void* request, bool utf8, api::ArgumentMap& args, FormResources& resources) {
    const OptionalEntryPoints& rt = EntryPoints();
    // Walking the runtime's list needs all four item functions.
    const bool itemFunctions = rt.keyValueWithMimeGetFirst && rt.keyValueWithMimeGetNext &&
                               rt.keyValueWithMimeGetKey && rt.keyValueWithMimeGetValue;
    // The runtime's MIME-aware reader is used whenever it exists; otherwise the older
    // KeyValuePairList read is used.
    const bool runtimePath = rt.readAllFormDataWithMime != nullptr;

    Shape shape = Shape::kNone;
    NString formText;
    if (runtimePath) {
        // The list is written into `resources` before the result is checked, so Release frees it
        // even after Fail throws.
        if (rt.readAllFormDataWithMime(request, &resources.mimeList) != 0) Fail(fnd::kStatusFail);
        if (itemFunctions) {
            void* item = nullptr;
            for (int32_t rc = rt.keyValueWithMimeGetFirst(resources.mimeList, &item); rc == 0 && item;
                 rc = rt.keyValueWithMimeGetNext(resources.mimeList, item, &item)) {
                const char* key = nullptr;
                rt.keyValueWithMimeGetKey(item, &key);
                // A null key reads as empty, which matches no shape. The first item whose key
                // starts with either prefix wins, and its value is taken as a whole urlencoded
                // form.
                shape = ShapeOfKey(std::string_view(key ? key : ""));
                if (shape != Shape::kNone) {
                    const char* value = nullptr;
                    rt.keyValueWithMimeGetValue(item, &value);
                    formText = NString(value);
                    break;
                }
            }
        }
    } else {
        // The list is stored in `resources` before the read, so Release deletes it if the read
        // fails.
        resources.list = new webhost::KeyValuePairList();
        if (ReadAllFormData_C_REST_QEL_QLWS_(request, resources.list) != 0) Fail(fnd::kStatusFail);
        for (webhost::KeyValuePair* pair = resources.list->GetFirst(); pair; pair = pair->next) {
            shape = ShapeOfKey(fnd::View(pair->key));
            if (shape != Shape::kNone) {
                formText = fnd::osdep::Narrow(pair->value);
                break;
            }
        }
    }

    switch (shape) {
        case Shape::kEncrypted: {
            // Without the runtime's key or decrypt function, encrypted data cannot be read, and
            // the status thrown is kStatusDecryptFailed.
            if (!rt.getEncryptKey || !rt.decrypt) Fail(fnd::kStatusDecryptFailed);
            if (!Base64Decode(formText, resources.decoded)) Fail(fnd::kStatusOutOfMemory);
            uint32_t keyLength = 0;
            // The runtime allocates the key and the decrypted text, and Release frees both with
            // std::free.
            if (rt.getEncryptKey(request, &resources.key, &keyLength) != 0) Fail(fnd::kStatusFail);
            uint32_t textLength = 0;
            if (rt.decrypt(request, resources.key, keyLength, resources.decoded.data(),
                           static_cast<uint32_t>(resources.decoded.size()), &resources.decryptedText,
                           &textLength) != 0)
                Fail(fnd::kStatusFail);
            // A null decrypted text adds no arguments.
            UrlDecode(resources.decryptedText ? resources.decryptedText : "", utf8, args);
            break;
        }
        case Shape::kFormData:
            UrlDecode(formText.CStr(), utf8, args);
            break;
        case Shape::kNone:
            if (runtimePath) {
                // Without the item functions the runtime's list cannot be walked, so there is
                // nothing to copy.
                if (!itemFunctions) Fail(fnd::kStatusFail);
                void* item = nullptr;
                for (int32_t rc = rt.keyValueWithMimeGetFirst(resources.mimeList, &item); rc == 0 && item;
                     rc = rt.keyValueWithMimeGetNext(resources.mimeList, item, &item)) {
                    const char* key = nullptr;
                    const char* value = nullptr;
                    rt.keyValueWithMimeGetKey(item, &key);
                    rt.keyValueWithMimeGetValue(item, &value);
                    NString valueBytes(value);
                    // The key is always widened the same way, while the value follows `utf8`.
                    args[fnd::osdep::Widen(NString(key))] =
                        utf8 ? fnd::Utf8ToWide(valueBytes) : fnd::osdep::Widen(valueBytes);
                }
            } else {
                // The older list already holds wide text, so pairs are copied as they are.
                for (webhost::KeyValuePair* pair = resources.list->GetFirst(); pair; pair = pair->next)
                    args[pair->key] = pair->value;
            }
            break;
    }
    // This runs after every shape, so whatever a form sent under the upload keys is gone before
    // the server's own names are added. Only the form_data shape gets those names.
    DropUploadNames(args);
    if (shape == Shape::kFormData) RecordFirstUpload(request, args);
}

}  // namespace qel::service
