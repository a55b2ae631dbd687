// Fuzzes GUID text: a text is read exactly when it has the braced layout,
// and then writes back as itself in upper case; any 16 bytes come back
// through their text.
#include <cwctype>

#include "FuzzSupport.h"
#include "foundation/Guid.h"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fnd::WString text = fuzz::Latin1(fuzz::Bytes(data, size));
    fnd::WString upper = text;
    bool layout = text.Length() == 38;
    for (uint32_t i = 0; layout && i < 38; ++i) {
        const wchar_t c = upper[i] = static_cast<wchar_t>(std::towupper(text[i]));
        layout = i == 0 ? c == L'{' : i == 37 ? c == L'}' : i == 9 || i == 14 || i == 19 || i == 24 ? c == L'-'
                 : (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
    }
    const auto read = fuzz::Try<fnd::exception::BadGuidString>([&] { return fnd::Guid::FromString(text).ToString(); });
    FUZZ_CHECK(read ? layout && *read == upper : !layout, "read a text that is not that GUID, or refused a GUID");

    fnd::Guid guid;
    std::memcpy(&guid, data, std::min(size, sizeof guid));
    FUZZ_CHECK(fnd::Guid::FromString(guid.ToString()) == guid, "a GUID did not come back through its text");
    return 0;
}
