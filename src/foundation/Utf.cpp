// The UTF-8 codec: the decoder measures its input and allocates exactly, the
// encoder appends in one pass.
#include "foundation/Utf.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/ChunkedAppend.h"
#include "foundation/Exception.h"

namespace qel::fnd {

namespace {

constexpr const char* kDecoderModule = "Utf8ToWide";

// Most text the service handles is ASCII markup. Both directions look at 16
// units at a time: the decoder copies the ASCII ones that lead them in one go
// and only then turns to a single character; the encoder narrows all 16 and
// rewrites the few that are not ASCII. With SSE2 on x86-64 (every such
// processor has it) this is vector code; elsewhere it is plain code that
// tests four characters as one word (the controller's ARM baseline has no
// NEON).
constexpr size_t kBlock = 16;
// Marks a block with a character of five or six bytes, or a "?".
constexpr uint32_t kHasLong = 1u << 16;

#if defined(__SSE2__)

__m128i Load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Leading ASCII bytes among the 16 at `p`.
size_t AsciiPrefix(const unsigned char* p) noexcept {
    return static_cast<size_t>(std::countr_zero(static_cast<uint32_t>(_mm_movemask_epi8(Load(p))) | 0x10000u));
}

// Writes all 16 bytes at `p` as wide characters and returns how many of
// them, from the first, are ASCII; the rest are rewritten by the caller.
size_t WidenAsciiPrefix(const unsigned char* p, wchar_t* out) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = Load(p);
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    auto* to = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(low, zero));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(low, zero));
    _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(high, zero));
    _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(high, zero));
    return static_cast<size_t>(std::countr_zero(static_cast<uint32_t>(_mm_movemask_epi8(bytes)) | 0x10000u));
}

// Writes the 16 characters at `p` as bytes, right for the ASCII ones, and
// returns bit i set for each character i that is not ASCII, and kHasLong
// too if one of them is 0x200000 or more. Saturating packs keep ASCII values
// as they are and never turn a value that is not zero into zero.
uint32_t NarrowAsciiBlock(const wchar_t* p, char* out) noexcept {
    const __m128i v0 = Load(p), v1 = Load(p + 4), v2 = Load(p + 8), v3 = Load(p + 12);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
    const __m128i high = _mm_set1_epi32(~0x7F);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, high), zero)) == 0xFFFF) return 0;
    const __m128i flags = _mm_packs_epi16(_mm_packs_epi32(_mm_and_si128(v0, high), _mm_and_si128(v1, high)),
                                          _mm_packs_epi32(_mm_and_si128(v2, high), _mm_and_si128(v3, high)));
    const uint32_t lanes = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(flags, zero))) & 0xFFFFu;
    const bool short4 =
        _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, _mm_set1_epi32(~0x1FFFFF)), zero)) == 0xFFFF;
    return short4 ? lanes : lanes | kHasLong;
}

#else

size_t AsciiPrefix(const unsigned char* p) noexcept {
    size_t n = 0;
    while (n < kBlock && p[n] < 0x80) ++n;
    return n;
}

size_t WidenAsciiPrefix(const unsigned char* p, wchar_t* out) noexcept {
    size_t n = AsciiPrefix(p);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(p[i]);
    return n;
}

// Four characters at a time: one test of their bits together, and their low
// bytes stored as one word (both targets are little-endian).
uint32_t NarrowAsciiBlock(const wchar_t* p, char* out) noexcept {
    static_assert(std::endian::native == std::endian::little);
    uint32_t any = 0, lanes = 0;
    for (size_t i = 0; i < kBlock; i += 4) {
        const auto a = static_cast<uint32_t>(p[i]), b = static_cast<uint32_t>(p[i + 1]);
        const auto c = static_cast<uint32_t>(p[i + 2]), d = static_cast<uint32_t>(p[i + 3]);
        const uint32_t word = (a & 0xFFu) | (b & 0xFFu) << 8 | (c & 0xFFu) << 16 | (d & 0xFFu) << 24;
        std::memcpy(out + i, &word, sizeof word);
        const uint32_t group = a | b | c | d;
        if ((group & ~0x7Fu) != 0) lanes |= ((a > 0x7Fu) | (b > 0x7Fu) << 1 | (c > 0x7Fu) << 2 | (d > 0x7Fu) << 3) << i;
        any |= group;
    }
    return (any & ~0x1FFFFFu) == 0 ? lanes : lanes | kHasLong;
}

#endif

// Length of the well-formed sequence at `p` (2 to 4 bytes) with its value in
// `value`, or 0 when the bytes there are not one. Reads only the `left` bytes
// that remain.
unsigned DecodeMultiByte(const unsigned char* p, size_t left, uint32_t& value) noexcept {
    const unsigned char lead = p[0];
    unsigned length;
    unsigned char secondMin = 0x80;  // raised where a smaller value would be an overlong form
    if (lead < 0xC2) {
        return 0;  // a stray continuation byte or an overlong two-byte form
    } else if (lead < 0xE0) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead < 0xF0) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) secondMin = 0xA0;
    } else if (lead < 0xF8) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) secondMin = 0x90;
    } else {
        return 0;  // five- and six-byte forms and 0xFE/0xFF
    }
    if (left < length) return 0;
    if (p[1] < secondMin || p[1] > 0xBF) return 0;
    value = (value << 6) | (p[1] & 0x3Fu);
    for (unsigned i = 2; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    return length;
}

uint32_t CountCharacters(const unsigned char* p, const unsigned char* end) {
    uint32_t characters = 0;
    while (p != end) {
        if (static_cast<size_t>(end - p) >= kBlock) {
            const size_t ascii = AsciiPrefix(p);
            p += ascii;
            characters += static_cast<uint32_t>(ascii);
            if (ascii == kBlock) continue;
        }
        if (*p < 0x80) {
            ++p;
        } else {
            uint32_t ignored;
            const unsigned length = DecodeMultiByte(p, static_cast<size_t>(end - p), ignored);
            if (length == 0) throw exception::InvalidSequence(kDecoderModule, __LINE__);
            p += length;
        }
        ++characters;
    }
    return characters;
}

// Values from 0x200000: five or six bytes, or "?" for one negative as int32_t.
char* EncodeLong(uint32_t u, char* out) noexcept {
    if (u >= 0x80000000u) {
        *out = '?';
        return out + 1;
    }
    // The lead byte marks the length with as many high one bits; the
    // continuation bytes carry six bits each, most significant first.
    const uint32_t length = u > 0x3FFFFFFu ? 6 : 5;
    for (uint32_t i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80u | (u & 0x3Fu));
        u >>= 6;
    }
    out[0] = static_cast<char>((length == 5 ? 0xF8u : 0xFCu) | u);
    return out + length;
}

// Values below 0x200000 (one to four bytes) without a branch on the length,
// which changes from character to character in mixed text: all four bytes
// are written, and those past the length are overwritten by what follows.
// Needs room for four bytes.
inline char* EncodeShort(uint32_t u, char* out) noexcept {
    static constexpr unsigned char kLeadMark[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    const uint32_t length = 1u + (u > 0x7Fu) + (u > 0x7FFu) + (u > 0xFFFFu);
    const uint32_t top = 6 * (length - 1);  // the lead byte's shift; each next byte's is 6 less
    out[0] = static_cast<char>(kLeadMark[length] | (u >> top));
    out[1] = static_cast<char>(0x80u | ((u >> ((top - 6) & 31)) & 0x3Fu));
    out[2] = static_cast<char>(0x80u | ((u >> ((top - 12) & 31)) & 0x3Fu));
    out[3] = static_cast<char>(0x80u | ((u >> ((top - 18) & 31)) & 0x3Fu));
    return out + length;
}

inline char* EncodeAny(uint32_t u, char* out) noexcept {
    return u < 0x200000u ? EncodeShort(u, out) : EncodeLong(u, out);
}

// Encodes [p, end) at `out`, which has room for six bytes per character and
// kEncoderSlack more.
char* EncodeUtf8(const wchar_t* p, const wchar_t* const end, char* out) noexcept {
    // The stride is fixed, so the next block's loads never wait for this
    // one's length; blocks with a few characters beyond ASCII rewrite just
    // those and what follows them.
    for (; static_cast<size_t>(end - p) >= kBlock; p += kBlock) {
        const uint32_t lanes = NarrowAsciiBlock(p, out);
        if (lanes == 0) {
            out += kBlock;
        } else if (lanes < kHasLong) {
            char packed[2 * kBlock];
            std::memcpy(packed, out, kBlock);
            out = detail::FinishBlock<1>(p, out, lanes, packed, EncodeShort);
        } else {
            for (size_t i = 0; i < kBlock; ++i) out = EncodeAny(static_cast<uint32_t>(p[i]), out);
        }
    }
    for (; p != end; ++p) out = EncodeAny(static_cast<uint32_t>(*p), out);
    return out;
}

}  // namespace

WString Utf8ToWide(const char* bytes, uint32_t count) {
    if (count == 0) return WString();
    const auto* const begin = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = begin + count;
    const uint32_t characters = CountCharacters(begin, end);

    WString result(characters, L'\0');
    wchar_t* out = result.Data();
    wchar_t* const outEnd = out + characters;
    const unsigned char* p = begin;
    while (p != end) {
        if (static_cast<size_t>(end - p) >= kBlock && static_cast<size_t>(outEnd - out) >= kBlock) {
            const size_t ascii = WidenAsciiPrefix(p, out);
            p += ascii;
            out += ascii;
            if (ascii == kBlock) continue;
        }
        if (out == outEnd) throw exception::BufferOverflow(kDecoderModule, __LINE__);
        if (*p < 0x80) {
            *out++ = static_cast<wchar_t>(*p++);
            continue;
        }
        uint32_t value = 0;
        const unsigned length = DecodeMultiByte(p, static_cast<size_t>(end - p), value);
        if (length == 0) throw exception::InvalidSequence(kDecoderModule, __LINE__);
        *out++ = static_cast<wchar_t>(value);
        p += length;
    }
    if (out != outEnd) throw exception::BufferOverflow(kDecoderModule, __LINE__);
    return result;
}

void AppendUtf8(NString& out, const wchar_t* text, uint32_t count) {
    detail::AppendEncoded<6>(out, text, count, EncodeUtf8);
}

NString WideToUtf8(const wchar_t* text, uint32_t count) {
    NString result;
    AppendUtf8(result, text, count);
    return result;
}

}  // namespace qel::fnd
