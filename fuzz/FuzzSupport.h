// What the fuzz targets share: a failed check that every fuzzing and replay
// build reports, views of the input, and a scratch shared data directory.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/Exception.h"

// A broken promise aborts: libFuzzer keeps the input as a crash, a replay
// test fails. Used instead of assert, which release builds compile away.
#define FUZZ_CHECK(condition, what) \
    ((condition) ? void() : (std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, what), std::abort()))

namespace qel::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }
inline std::string_view Bytes(const fnd::NString& text) { return {text.Data(), text.Length()}; }
inline fnd::NString Narrow(std::string_view bytes) { return {bytes.data(), bytes.data() + bytes.size()}; }

/// What `f` returns, or nothing when it throws an `E` instead.
template <typename E, typename F>
auto Try(F&& f) -> std::optional<decltype(f())> try {
    return f();
} catch (const E&) {
    return std::nullopt;
}

/// The text up to the first `separator` (all of it when there is none),
/// which is then taken off the text with the separator.
inline std::string_view Take(std::string_view& text, char separator) {
    const std::string_view piece = text.substr(0, text.find(separator));
    text.remove_prefix(std::min(text.size(), piece.size() + 1));
    return piece;
}

/// The input cut at every line feed; a final empty piece is kept.
inline std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines{Take(text, '\n')};
    while (!text.empty()) lines.push_back(Take(text, '\n'));
    return lines;
}

inline bool EqualsNoCase(std::string_view text, const char* name) {
    return text.size() == std::strlen(name) && strncasecmp(text.data(), name, text.size()) == 0;
}

/// Each byte as one character, so that any input is a wide text.
inline fnd::WString Latin1(std::string_view bytes) {
    fnd::WString text(static_cast<uint32_t>(bytes.size()), L'\0');
    for (uint32_t i = 0; i < text.Length(); ++i) text[i] = static_cast<unsigned char>(bytes[i]);
    return text;
}

/// A directory that is removed, with all it holds, when the process exits.
struct ScratchDirectory {
    std::string path;
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

/// A fresh copy of the simulated device's shared data directory (model and
/// catalogue), which QELSHAREDDIR then names.
inline const std::string& ScratchShare() {
    static const ScratchDirectory directory = [] {
        char pattern[] = "/tmp/qelsysapi-fuzz-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        std::filesystem::copy(QEL_SAMPLE_SHARE, pattern, std::filesystem::copy_options::recursive);
        setenv("QELSHAREDDIR", pattern, 1);
        return ScratchDirectory{pattern};
    }();
    return directory.path;
}

}  // namespace qel::fuzz
