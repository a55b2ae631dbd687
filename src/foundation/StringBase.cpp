// The out-of-line parts of StringBase: its failures and case-blind comparison.
#include "foundation/StringBase.h"

#include <strings.h>
#include <wctype.h>

#include "foundation/Exception.h"

namespace qel::fnd {

namespace detail {

// Each thrower names the component "StringBase" and the line its caller passes, and never returns.
void ThrowStringOffsetOutOfRange(int32_t line) {
    throw exception::OutOfRange2("StringBase", line, NString("String offset out of range"));
}

void ThrowStringTooLarge(int32_t line) {
    throw exception::BoundExceeded2("StringBase", line, NString("Resulting string too large"));
}

}  // namespace detail

int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Both sides are upper-cased before they are compared, so "abc" and "ABC" give 0.
        wint_t x = towupper(static_cast<wint_t>(a[i]));
        wint_t y = towupper(static_cast<wint_t>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // When the shared part matches, the shorter text is the smaller: "ab" against "ABC" gives -1.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int CompareNoCase(std::string_view a, std::string_view b) noexcept {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // A one-byte strncasecmp compares a single byte and reads nothing past it, so views
        // without a NUL terminator are fine; its sign becomes -1 or 1.
        int d = strncasecmp(&a[i], &b[i], 1);
        if (d != 0) return d < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace qel::fnd
