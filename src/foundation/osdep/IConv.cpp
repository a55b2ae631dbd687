// Code-set conversions through the system's iconv, with one "?" for each
// unit iconv refuses.
#include "foundation/osdep/IConv.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/ChunkedAppend.h"
#include "foundation/Exception.h"
#include "foundation/SafeInteger.h"

namespace qel::fnd::osdep {

namespace {

constexpr const char* kModule = "osdep/IConv";
// glibc's name for the platform's wide characters (UCS-4 in host order).
constexpr const char* kWide = "WCHAR_T";

bool IsUtf16Le(const char* codeSet) { return strcasecmp(codeSet, "UTF-16LE") == 0; }

// Every code set a process can run under maps ASCII to itself, so ASCII text
// in the process code set needs no converter, whose opening costs more than
// converting a form's worth of text.
bool AllAscii(const char* bytes, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    return true;
}
bool AllAscii(const wchar_t* text, uint32_t count) noexcept {
    for (uint32_t i = 0; i < count; ++i)
        if (static_cast<uint32_t>(text[i]) >= 0x80u) return false;
    return true;
}

// Owns one descriptor for the length of one conversion, so that conversions
// on several threads never share state.
class Descriptor {
public:
    Descriptor(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw exception::InvalidLocale(kModule, 71);
    }
    ~Descriptor() { iconv_close(cd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Converts while input and output room remain; each refused unit becomes
    // `replacement` in the output and is skipped. Returns the bytes written.
    size_t Run(const char* in, size_t inLeft, size_t unit, char* out, size_t outSize,
               const char* replacement, size_t replacementSize) {
        char* inPtr = const_cast<char*>(in);
        char* outPtr = out;
        size_t outLeft = outSize;
        while (inLeft > 0 && outLeft > 0) {
            size_t r = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            if (r != static_cast<size_t>(-1)) break;
            if (errno != EILSEQ && errno != EINVAL) break;  // E2BIG: no room left
            if (outLeft < replacementSize) break;
            for (size_t i = 0; i < replacementSize; ++i) *outPtr++ = replacement[i];
            outLeft -= replacementSize;
            size_t skip = unit < inLeft ? unit : inLeft;
            inPtr += skip;
            inLeft -= skip;
        }
        // Stateful code sets may owe a closing shift sequence.
        iconv(cd_, nullptr, nullptr, &outPtr, &outLeft);
        return static_cast<size_t>(outPtr - out);
    }

private:
    iconv_t cd_;
};

// UTF-16LE text comes and goes in bulk, so both directions skip iconv. They
// reproduce its results exactly, "?" units for refused input included: the
// wide side may hold any 32-bit value.
//
// Runs of characters below the surrogates map one to one. Both directions
// look at a block at a time: the decoder copies the run that leads it in one
// go and only then turns to a single character; the encoder narrows the
// whole block and rewrites the few characters outside the run. Vector code
// with SSE2 on x86-64, plain code elsewhere that tests four characters at
// once (the controller's ARM baseline has no NEON). Both targets are
// little-endian, so a 16-bit unit in memory is already in UTF-16LE byte
// order.

constexpr uint32_t kQuestionMark = 0x3F;
constexpr size_t kBlock = 16;  // wide characters, or bytes of UTF-16LE

bool IsSurrogate(uint32_t u) noexcept { return u - 0xD800u < 0x800u; }
bool IsAstral(uint32_t u) noexcept { return u - 0x10000u < 0x100000u; }

#if defined(__SSE2__)

__m128i Load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Writes the 16 characters at `p` as units, right for those in [0, 0xD800),
// and returns bit i set for each character i outside that range.
uint32_t NarrowLowBmpBlock(const wchar_t* p, unsigned char* out) noexcept {
    const __m128i v0 = Load(p), v1 = Load(p + 4), v2 = Load(p + 8), v3 = Load(p + 12);
    auto* to = reinterpret_cast<__m128i*>(out);
    // Below 0x8000, which most text is, the packs need no bias and one test
    // of all the bits together settles the block.
    const __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(any, _mm_set1_epi32(~0x7FFF)), _mm_setzero_si128())) ==
        0xFFFF) {
        _mm_storeu_si128(to, _mm_packs_epi32(v0, v1));
        _mm_storeu_si128(to + 1, _mm_packs_epi32(v2, v3));
        return 0;
    }
    // Moved down by 0x7FFF, the range packs into signed 16-bit lanes exactly
    // as [-0x7FFF, 0x5800]; every other value saturates to -0x8000 or lands
    // above.
    const __m128i bias32 = _mm_set1_epi32(0x7FFF);
    const __m128i low = _mm_packs_epi32(_mm_sub_epi32(v0, bias32), _mm_sub_epi32(v1, bias32));
    const __m128i high = _mm_packs_epi32(_mm_sub_epi32(v2, bias32), _mm_sub_epi32(v3, bias32));
    const __m128i bias16 = _mm_set1_epi16(0x7FFF);
    _mm_storeu_si128(to, _mm_add_epi16(low, bias16));
    _mm_storeu_si128(to + 1, _mm_add_epi16(high, bias16));
    const __m128i top = _mm_set1_epi16(0x5800);
    const __m128i floor = _mm_set1_epi16(static_cast<int16_t>(-0x8000));
    const __m128i badLow = _mm_or_si128(_mm_cmpgt_epi16(low, top), _mm_cmpeq_epi16(low, floor));
    const __m128i badHigh = _mm_or_si128(_mm_cmpgt_epi16(high, top), _mm_cmpeq_epi16(high, floor));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(badLow, badHigh)));
}
// Units, among the eight at `in`, before the first surrogate.
size_t PlainUnitPrefix(const unsigned char* in) noexcept {
    const __m128i top = _mm_and_si128(Load(in), _mm_set1_epi16(static_cast<int16_t>(0xF800)));
    const auto surrogates =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<int16_t>(0xD800)))));
    return static_cast<size_t>(std::countr_zero(surrogates | 0x10000u)) / 2;
}

// Writes all eight units at `in` as wide characters and returns how many of
// them lead before the first surrogate; the rest are rewritten by the caller.
size_t WidenPlainUnitPrefix(const unsigned char* in, wchar_t* out) noexcept {
    const __m128i units = Load(in);
    auto* to = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(to, _mm_unpacklo_epi16(units, _mm_setzero_si128()));
    _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(units, _mm_setzero_si128()));
    return PlainUnitPrefix(in);
}

#else

// Four characters at a time: one compare of the largest of them, and their
// units stored as two words (both targets are little-endian).
uint32_t NarrowLowBmpBlock(const wchar_t* p, unsigned char* out) noexcept {
    static_assert(std::endian::native == std::endian::little);
    uint32_t bad = 0;
    for (size_t i = 0; i < kBlock; i += 4) {
        const auto a = static_cast<uint32_t>(p[i]), b = static_cast<uint32_t>(p[i + 1]);
        const auto c = static_cast<uint32_t>(p[i + 2]), d = static_cast<uint32_t>(p[i + 3]);
        const uint32_t words[2] = {(a & 0xFFFFu) | b << 16, (c & 0xFFFFu) | d << 16};
        std::memcpy(out + 2 * i, words, sizeof words);
        if (std::max(std::max(a, b), std::max(c, d)) >= 0xD800u)
            bad |= ((a >= 0xD800u) | (b >= 0xD800u) << 1 | (c >= 0xD800u) << 2 | (d >= 0xD800u) << 3) << i;
    }
    return bad;
}
size_t PlainUnitPrefix(const unsigned char* in) noexcept {
    size_t n = 0;
    while (n < kBlock / 2 && (in[2 * n + 1] & 0xF8u) != 0xD8u) ++n;
    return n;
}

size_t WidenPlainUnitPrefix(const unsigned char* in, wchar_t* out) noexcept {
    size_t n = PlainUnitPrefix(in);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(in[2 * i] | (static_cast<uint32_t>(in[2 * i + 1]) << 8));
    return n;
}

#endif

[[noreturn]] void ThrowOverflow(int32_t line) { throw exception::BufferOverflow(kModule, line); }

// Writes one character as one or two units, or the unit "?" for what iconv
// refuses: surrogates and values beyond the Unicode range, negative ones too.
inline unsigned char* EncodeUtf16(uint32_t u, unsigned char* out) noexcept {
    uint32_t units = u < 0x10000u && !IsSurrogate(u) ? u : kQuestionMark;
    size_t n = 2;
    if (IsAstral(u)) {
        u -= 0x10000u;
        units = (0xD800u | (u >> 10)) | (0xDC00u | (u & 0x3FFu)) << 16;
        n = 4;
    }
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(units >> (8 * i));
    return out + n;
}

char* EncodeUnits(uint32_t u, char* out) noexcept {
    return reinterpret_cast<char*>(EncodeUtf16(u, reinterpret_cast<unsigned char*>(out)));
}

// Encodes [p, end) at `out`, which has room for four bytes per character and
// detail::kEncoderSlack more.
char* EncodeUtf16Le(const wchar_t* p, const wchar_t* const end, char* out) noexcept {
    // The stride is fixed, so the next block's loads never wait for this
    // one's length; blocks with a few other characters rewrite just those
    // and what follows them.
    for (; static_cast<size_t>(end - p) >= kBlock; p += kBlock) {
        const uint32_t other = NarrowLowBmpBlock(p, reinterpret_cast<unsigned char*>(out));
        if (other == 0) {
            out += 2 * kBlock;
        } else {
            char packed[4 * kBlock];
            std::memcpy(packed, out, 2 * kBlock);
            out = detail::FinishBlock<2>(p, out, other, packed, EncodeUnits);
        }
    }
    for (; p != end; ++p) out = EncodeUnits(static_cast<uint32_t>(*p), out);
    return out;
}

// Walks UTF-16LE input as iconv decodes it: `run(at)` may copy the eight
// units at `at` in one go and returns how many of them, leading, are not
// surrogates; `emit` takes each other character, or "?" for each refused
// unit. A high surrogate without its low half and a lone low surrogate are
// refused one unit at a time; the half of a unit left over at an odd end is
// refused too.
template <typename Run, typename Emit>
void DecodeUtf16Le(const unsigned char* in, uint32_t count, Run&& run, Emit&& emit) {
    uint32_t i = 0;
    while (count - i >= 2) {
        if (count - i >= kBlock) {
            const size_t plain = run(in + i);
            i += static_cast<uint32_t>(2 * plain);
            if (plain == kBlock / 2) continue;
        }
        const uint32_t u = in[i] | (static_cast<uint32_t>(in[i + 1]) << 8);
        i += 2;
        if (!IsSurrogate(u)) {
            emit(u);
        } else if (u < 0xDC00u && count - i >= 2) {
            const uint32_t low = in[i] | (static_cast<uint32_t>(in[i + 1]) << 8);
            if (low - 0xDC00u < 0x400u) {
                emit(0x10000u + ((u - 0xD800u) << 10) + (low - 0xDC00u));
                i += 2;
            } else {
                emit(kQuestionMark);
            }
        } else {
            emit(kQuestionMark);
        }
    }
    if (i < count) emit(kQuestionMark);
}

WString Utf16LeToWide(const char* bytes, uint32_t count) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    uint32_t characters = 0;
    DecodeUtf16Le(
        in, count,
        [&characters](const unsigned char* at) {
            const size_t plain = PlainUnitPrefix(at);
            characters += static_cast<uint32_t>(plain);
            return plain;
        },
        [&characters](uint32_t) { ++characters; });
    WString result(characters, L'\0');
    wchar_t* out = result.Data();
    wchar_t* const outEnd = out + characters;
    DecodeUtf16Le(
        in, count,
        [&out, outEnd](const unsigned char* at) {
            // Without room for a whole block, one character at a time.
            if (static_cast<size_t>(outEnd - out) < kBlock / 2) return size_t{0};
            const size_t plain = WidenPlainUnitPrefix(at, out);
            out += plain;
            return plain;
        },
        [&out, outEnd](uint32_t u) {
            if (out == outEnd) ThrowOverflow(__LINE__);
            *out++ = static_cast<wchar_t>(u);
        });
    if (out != outEnd) ThrowOverflow(__LINE__);
    return result;
}

}  // namespace

WString IConv(const char* bytes, uint32_t count, const char* fromCodeSet) {
    if (IsUtf16Le(fromCodeSet)) return Utf16LeToWide(bytes, count);
    if (fromCodeSet[0] == '\0' && AllAscii(bytes, count)) {
        WString result(count, L'\0');
        for (uint32_t i = 0; i < count; ++i) result[i] = static_cast<wchar_t>(bytes[i]);
        return result;
    }
    Descriptor cd(kWide, fromCodeSet);
    if (count == 0) return WString();
    // At most one wide character comes from each input byte. The size is
    // checked before anything is allocated.
    const uint32_t outBytes = CheckedMultiply(count, sizeof(wchar_t));
    WString result(count, L'\0');
    const wchar_t question = L'?';
    size_t written = cd.Run(bytes, count, 1, reinterpret_cast<char*>(result.Data()), outBytes,
                            reinterpret_cast<const char*>(&question), sizeof question);
    result.Resize(static_cast<WString::size_type>(written / sizeof(wchar_t)));
    return result;
}

void AppendUtf16Le(NString& out, const wchar_t* text, uint32_t count) {
    detail::AppendEncoded<4>(out, text, count, EncodeUtf16Le);
}

NString IConv(const wchar_t* text, uint32_t count, const char* toCodeSet) {
    if (IsUtf16Le(toCodeSet)) {
        NString result;
        AppendUtf16Le(result, text, count);
        return result;
    }
    if (toCodeSet[0] == '\0' && AllAscii(text, count)) {
        NString result(count, '\0');
        for (uint32_t i = 0; i < count; ++i) result[i] = static_cast<char>(text[i]);
        return result;
    }
    Descriptor cd(toCodeSet, kWide);
    if (count == 0) return NString();
    // Four bytes per character hold every Unicode character in UTF-8; iconv's
    // five- and six-byte forms of larger values can run out of room, which
    // ends the text early.
    NString result(CheckedMultiply(count, 4), '\0');
    size_t written = cd.Run(reinterpret_cast<const char*>(text), static_cast<size_t>(count) * sizeof(wchar_t),
                            sizeof(wchar_t), result.Data(), result.Length(), "?", 1);
    result.Resize(static_cast<NString::size_type>(written));
    return result;
}

}  // namespace qel::fnd::osdep
