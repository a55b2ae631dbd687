// Helpers shared by the foundation's tests: text for literals and paths, a
// temporary directory, exception capture, and the random text and system
// iconv calls of the differential conversion tests.
#pragma once

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/StringBase.h"

namespace qel::fnd::testing {

// ASCII only: these build paths and names for the tests.
inline WString W(const std::string& text) { return WString(std::wstring(text.begin(), text.end()).c_str()); }
inline std::string S(const WString& text) { return std::string(text.begin(), text.end()); }

/// A fresh directory for one test, removed with everything below it.
struct TempDir {
    char path[21] = "/tmp/qel-test-XXXXXX";
    TempDir() { ::mkdtemp(path); }
    ~TempDir() { std::filesystem::remove_all(path, ignored); }
    std::error_code ignored;
    std::string operator/(const std::string& name) const { return std::string(path) + "/" + name; }
};

/// Points this test process's named mutexes and events at a directory of
/// its own through QELLOCKDIR, which the code reads once, at first use: runs
/// in parallel, and other users of "/tmp/morvane", never meet. Call it before
/// the first named object; returns the directory.
inline std::string OwnLockDirectory() {
    static TempDir dir;  // removed at exit, with whatever a failed test left
    static const bool set = ::setenv("QELLOCKDIR", dir.path, 1) == 0;
    return set ? dir.path : "";
}

/// The exception of type E that `call` throws, if it throws one.
template <typename E, typename F>
std::optional<E> ThrownBy(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

// Text as numbers and bytes, so that a failure prints what differs. Both
// targets have 32-bit wide characters, which iconv calls "WCHAR_T".
static_assert(sizeof(wchar_t) == sizeof(uint32_t));
inline std::vector<uint32_t> Values(const WString& s) { return std::vector<uint32_t>(s.begin(), s.end()); }
inline std::string Str(const NString& s) { return std::string(s.Data(), s.Length()); }
inline WString Wide(const std::vector<uint32_t>& values) {
    WString s;
    for (uint32_t v : values) s.PushBack(static_cast<wchar_t>(v));
    return s;
}
inline std::string RawWide(const std::vector<uint32_t>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(uint32_t));
}
inline std::vector<uint32_t> FromRawWide(const std::string& raw) {
    std::vector<uint32_t> values(raw.size() / sizeof(uint32_t));
    if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(uint32_t));
    return values;
}

/// Random text for the differential tests: values from every range the
/// codecs treat apart, and the edges of their vector code's lane tricks. Odd
/// rounds are mostly ASCII, so that the block copies run and the other values
/// fall at every offset within and across blocks.
inline std::vector<uint32_t> RandomText(std::mt19937& rng, int round) {
    static const uint32_t kEdges[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0x7FFF, 0x8000, 0xD7FF, 0xD800, 0xDBFF, 0xDC00,
                                      0xDFFF, 0xE000, 0xFEFF, 0xFFFE, 0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0x1FFFFF,
                                      0x200000, 0x3FFFFFF, 0x4000000, 0x7FFFFFFF, 0x80000000, 0x80007FFF, 0xFFFF7FFF,
                                      0xFFFF8000, 0xFFFF8001, 0xFFFFFF80, 0xFFFFFFFF};
    // {first, count} of each range; a count of 0 picks one of the edges.
    static const uint32_t kRanges[][2] = {{0, 0x80}, {0, 0x80}, {0x80, 0x780}, {0x800, 0xF800}, {0xD800, 0x800},
                                          {0x10000, 0x100000}, {0x110000, 0x80000000u - 0x110000},
                                          {0x80000000u, 0x80000000u}, {0, 0}};
    static const uint32_t kPrintable[2] = {0x20, 0x5F};
    std::vector<uint32_t> values(rng() % (round % 2 ? 120 : 60));
    for (uint32_t& v : values) {
        const uint32_t* range = round % 2 && rng() % 10 != 0 ? kPrintable : kRanges[rng() % std::size(kRanges)];
        v = range[1] != 0 ? range[0] + rng() % range[1] : kEdges[rng() % std::size(kEdges)];
    }
    return values;
}

/// The system's iconv over all of `in`. Without a `unit`, any refusal gives
/// nothing; with one, each refused unit of that many bytes becomes
/// `replacement` and is skipped.
inline std::optional<std::string> SystemIconv(const char* to, const char* from, const std::string& in,
                                              size_t unit = 0, const std::string& replacement = {}) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(in.size() * 8 + 16, '\0');
    char *inPtr = const_cast<char*>(in.data()), *outPtr = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    while (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) && unit != 0 && errno != E2BIG) {
        outPtr = std::copy(replacement.begin(), replacement.end(), outPtr);
        outLeft -= replacement.size();
        const size_t skip = std::min(unit, inLeft);
        inPtr += skip;
        inLeft -= skip;
    }
    iconv_close(cd);
    if (inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace qel::fnd::testing
