// The arguments of one API request: wide keys matched without regard to case.
#pragma once

#include <map>
#include <string_view>

#include "foundation/StringBase.h"

namespace qel::api {

using fnd::WString;

// Transparent, so that a key is looked up by a constant without a copy.
struct NoCaseLess {
    using is_transparent = void;
    bool operator()(const WString& a, const WString& b) const noexcept { return fnd::CompareNoCase(a, b) < 0; }
    bool operator()(const WString& a, std::wstring_view b) const noexcept {
        return fnd::CompareNoCase(fnd::View(a), b) < 0;
    }
    bool operator()(std::wstring_view a, const WString& b) const noexcept {
        return fnd::CompareNoCase(a, fnd::View(b)) < 0;
    }
};

/// Ordered by key without regard to case, one value per key. Assigning
/// through operator[] keeps the key's first spelling and the last value.
using ArgumentMap = std::map<WString, WString, NoCaseLess>;

/// The value of `key`, or null when the key is absent.
inline const WString* FindArgument(const ArgumentMap& args, const wchar_t* key) {
    auto it = args.find(std::wstring_view(key));
    return it == args.end() ? nullptr : &it->second;
}

}  // namespace qel::api
