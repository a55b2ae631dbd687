// Appending an encoding of wide text in one pass, straight into a string's
// spare room, a chunk at a time, and the block step both encoders share.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "foundation/StringBase.h"

namespace qel::fnd::detail {

/// Room an encoder may write past the worst case of what it keeps.
constexpr uint32_t kEncoderSlack = 32;

/// Appends to `out` what `encode(from, to, at)` writes for each chunk
/// [from, to) of `text` at `at`, where room for kMaxBytes bytes per character
/// and kEncoderSlack more is reserved; `encode` returns the end of what it
/// keeps. A result past the string's limit is found part-way: the exception
/// (BoundExceeded2, or bad_alloc) leaves `out` cut back to its old text.
template <uint32_t kMaxBytes, typename Encode>
void AppendEncoded(NString& out, const wchar_t* text, uint32_t count, Encode&& encode) {
    // Small enough that the worst-case room of the last chunk costs little,
    // large enough that taking room and committing costs nothing per byte.
    constexpr uint32_t kChunk = 1024;
    if (count == 0) return;
    const NString::size_type start = out.Length();
    const wchar_t* p = text;
    const wchar_t* const end = text + count;
    try {
        while (p != end) {
            if (p - text == kChunk) {
                // One chunk in, the text's own mix is known: room for the rest
                // at that mix and an eighth more, so that text which goes on
                // as it began never grows (and copies) the string again.
                const uint64_t written = out.Length() - start;
                uint64_t rest = static_cast<uint64_t>(end - p) * written / kChunk;
                rest += rest / 8 + static_cast<uint64_t>(kChunk) * kMaxBytes + kEncoderSlack;
                if (out.Length() + rest <= NString::kMaxLength) out.AppendRoom(static_cast<NString::size_type>(rest));
            }
            const uint32_t left = NString::kMaxLength - out.Length();
            const uint32_t fits = left > kEncoderSlack ? (left - kEncoderSlack) / kMaxBytes : 0;
            const auto n = static_cast<uint32_t>(std::min<size_t>({static_cast<size_t>(end - p), kChunk, fits}));
            if (n == 0) {
                // At the limit only the character's own length decides; Append
                // throws once it does not fit.
                char one[kMaxBytes + kEncoderSlack];
                const char* oneEnd = encode(p, p + 1, one);
                out.Append(one, static_cast<NString::size_type>(oneEnd - one));
                ++p;
                continue;
            }
            char* at = out.AppendRoom(n * kMaxBytes + kEncoderSlack);
            out.CommitAppend(encode(p, p + n, at));
            p += n;
        }
    } catch (...) {
        out.Resize(start);
        throw;
    }
}

/// Finishes a block of 16 characters at `out` whose plain characters are
/// already there, one kUnit-byte unit each, at their places as if every
/// character took one unit; `packed` (32 units, only the first 16 read for
/// their values) holds the same units. Each character in `lanes` (bit i for
/// character i, at least one) is written by `encodeOne(u, at)` (returning its
/// end), and the plain units after it are written again behind it: each
/// character costs the same whatever its length, with no branch on it.
/// Needs room for the block's encoding plus 16 units.
template <size_t kUnit, typename EncodeOne>
char* FinishBlock(const wchar_t* p, char* out, uint32_t lanes, const char* packed, EncodeOne&& encodeOne) {
    char* at = out;  // where the block would start were every character one unit
    do {
        const auto i = static_cast<size_t>(std::countr_zero(lanes));
        char* const next = encodeOne(static_cast<uint32_t>(p[i]), at + kUnit * i);
        at = next - kUnit * (i + 1);
        std::memcpy(next, packed + kUnit * (i + 1), 16 * kUnit);
        lanes &= lanes - 1;
    } while (lanes != 0);
    return at + 16 * kUnit;
}

}  // namespace qel::fnd::detail
