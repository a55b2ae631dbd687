// Document bytes in UTF-16LE or UTF-8: fixed markup, escaping fused with
// encoding, and values formatted in place.
#include "xml/XmlOutput.h"

#include <langinfo.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/Utf.h"
#include "foundation/osdep/IConv.h"
#include "xml/XmlElement.h"

namespace qel::xml {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The two upper-case digits of every byte.
struct ByteDigits {
    char pairs[256][2];
    constexpr ByteDigits() : pairs() {
        for (int b = 0; b < 256; ++b) {
            pairs[b][0] = kHexDigits[b >> 4];
            pairs[b][1] = kHexDigits[b & 0xF];
        }
    }
};
constexpr ByteDigits kByteDigits;

// ASCII that is written as it is: printable, not markup. Everything else
// (entities, "?" for what XML forbids, characters beyond ASCII) takes the
// character-by-character path.
constexpr bool IsPlainAscii(uint32_t u) noexcept {
    return u >= 0x20u && u < 0x80u && u != '"' && u != '&' && u != '\'' && u != '<' && u != '>';
}

struct PlainTable {
    bool plain[128];
    constexpr PlainTable() : plain() {
        for (uint32_t u = 0; u < 128; ++u) plain[u] = IsPlainAscii(u);
    }
};
constexpr PlainTable kPlain;

// Wide text moves in blocks of this many characters where it is plain.
constexpr size_t kBlock = 16;
// The most one step of the escaping loop writes: a block as UTF-16LE.
constexpr size_t kStepRoom = 2 * kBlock;

#if defined(__SSE2__)

__m128i Load(const wchar_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Stores all 16 characters at `p` as ASCII bytes or units and returns how
// many of them, from the first, are plain; the caller rewrites the rest.
// Saturating packs keep ASCII as it is and take every other value (negative
// ones too) to 0 or to 0x80 and above, which the signed compare rejects.
template <bool kUtf16>
size_t StorePlainPrefix(const wchar_t* p, char* out) noexcept {
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(Load(p), Load(p + 4)), _mm_packs_epi32(Load(p + 8), Load(p + 12)));
    if constexpr (kUtf16) {
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(bytes, zero));
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    }
    const __m128i markup = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\'')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>'))));
    const __m128i plain = _mm_andnot_si128(markup, _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
    return static_cast<size_t>(std::countr_zero(~static_cast<uint32_t>(_mm_movemask_epi8(plain))));
}

// The same for the four characters at `p`: the tail of a text, or all of a
// short one, without reading past its end.
template <bool kUtf16>
size_t StorePlainPrefix4(const wchar_t* p, char* out) noexcept {
    const __m128i words = _mm_packs_epi32(Load(p), _mm_setzero_si128());
    const __m128i bytes = _mm_packus_epi16(words, words);
    if constexpr (kUtf16) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
    } else {
        const auto four = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
        std::memcpy(out, &four, 4);
    }
    const __m128i markup = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\'')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>'))));
    const __m128i plain = _mm_andnot_si128(markup, _mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)));
    return static_cast<size_t>(std::countr_zero(~static_cast<uint32_t>(_mm_movemask_epi8(plain)) | 0x10u));
}

#else

template <bool kUtf16, size_t kCount = kBlock>
size_t StorePlainPrefix(const wchar_t* p, char* out) noexcept {
    size_t n = 0;
    for (; n < kCount; ++n) {
        const auto u = static_cast<uint32_t>(p[n]);
        if (u >= 0x80u || !kPlain.plain[u]) break;
        if constexpr (kUtf16) {
            out[2 * n] = static_cast<char>(u);
            out[2 * n + 1] = 0;
        } else {
            out[n] = static_cast<char>(u);
        }
    }
    return n;
}

template <bool kUtf16>
size_t StorePlainPrefix4(const wchar_t* p, char* out) noexcept {
    return StorePlainPrefix<kUtf16, 4>(p, out);
}

#endif

// One character of the slow path, already known to be allowed in XML and
// not markup, in its encoding. Needs room for four bytes.
template <bool kUtf16>
char* EncodeAllowed(uint32_t u, char* out) noexcept {
    if constexpr (kUtf16) {
        if (u >= 0x10000u) {
            u -= 0x10000u;
            const uint32_t high = 0xD800u | (u >> 10), low = 0xDC00u | (u & 0x3FFu);
            out[0] = static_cast<char>(high & 0xFFu);
            out[1] = static_cast<char>(high >> 8);
            out[2] = static_cast<char>(low & 0xFFu);
            out[3] = static_cast<char>(low >> 8);
            return out + 4;
        }
        out[0] = static_cast<char>(u & 0xFFu);
        out[1] = static_cast<char>(u >> 8);
        return out + 2;
    } else {
        if (u < 0x80u) {
            *out = static_cast<char>(u);
            return out + 1;
        }
        if (u < 0x800u) {
            out[0] = static_cast<char>(0xC0u | (u >> 6));
            out[1] = static_cast<char>(0x80u | (u & 0x3Fu));
            return out + 2;
        }
        if (u < 0x10000u) {
            out[0] = static_cast<char>(0xE0u | (u >> 12));
            out[1] = static_cast<char>(0x80u | ((u >> 6) & 0x3Fu));
            out[2] = static_cast<char>(0x80u | (u & 0x3Fu));
            return out + 3;
        }
        out[0] = static_cast<char>(0xF0u | (u >> 18));
        out[1] = static_cast<char>(0x80u | ((u >> 12) & 0x3Fu));
        out[2] = static_cast<char>(0x80u | ((u >> 6) & 0x3Fu));
        out[3] = static_cast<char>(0x80u | (u & 0x3Fu));
        return out + 4;
    }
}

template <bool kUtf16>
char* PutAsciiAt(const char* text, size_t length, char* out) noexcept {
    if constexpr (kUtf16) {
        size_t i = 0;
#if defined(__SSE2__)
        for (; i + 16 <= length; i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
        }
#endif
        for (; i < length; ++i) {
            out[2 * i] = text[i];
            out[2 * i + 1] = 0;
        }
        return out + 2 * length;
    } else {
        std::memcpy(out, text, length);
        return out + length;
    }
}

// The escaping loop for one encoding. Room is taken a slice at a time, so a
// long text never reserves its worst case at once.
template <bool kUtf16>
void Escape(fnd::NString& bytes, const wchar_t* text, uint32_t length, std::vector<uint32_t>* positions) {
    constexpr size_t kSlice = 4096;
    const wchar_t* p = text;
    const wchar_t* const end = text + length;
    // Entities lengthen the escaped text; reported positions count them.
    uint32_t grown = 0;
    char* out = nullptr;
    char* limit = nullptr;
    while (p != end) {
        if (static_cast<size_t>(limit - out) < kStepRoom) {
            if (out) bytes.CommitAppend(out);
            const size_t slice = std::min(kSlice, static_cast<size_t>(end - p));
            const auto room = static_cast<uint32_t>(slice * (kUtf16 ? 2 : 1) + kStepRoom);
            out = bytes.AppendRoom(room);
            limit = out + room;
        }
        const auto left = static_cast<size_t>(end - p);
        if (left >= kBlock) {
            const size_t plain = StorePlainPrefix<kUtf16>(p, out);
            p += plain;
            out += plain * (kUtf16 ? 2 : 1);
            if (plain == kBlock) continue;
        } else if (left >= 4) {
            // Short texts and tails, four characters at a time.
            const size_t plain = StorePlainPrefix4<kUtf16>(p, out);
            p += plain;
            out += plain * (kUtf16 ? 2 : 1);
            if (plain == 4) continue;
        }
        const auto u = static_cast<uint32_t>(*p);
        if (u < 0x80u && kPlain.plain[u]) {
            out = EncodeAllowed<kUtf16>(u, out);
        } else {
            const char* entity = nullptr;
            size_t entityLength = 0;
            switch (u) {
                case '"': entity = "&quot;", entityLength = 6; break;
                case '&': entity = "&amp;", entityLength = 5; break;
                case '\'': entity = "&apos;", entityLength = 6; break;
                case '<': entity = "&lt;", entityLength = 4; break;
                case '>': entity = "&gt;", entityLength = 4; break;
                default: break;
            }
            if (entity) {
                out = PutAsciiAt<kUtf16>(entity, entityLength, out);
                grown += static_cast<uint32_t>(entityLength - 1);
            } else if (IsXmlChar(static_cast<wchar_t>(u))) {
                out = EncodeAllowed<kUtf16>(u, out);
            } else {
                if (positions) positions->push_back(static_cast<uint32_t>(p - text) + grown);
                out = PutAsciiAt<kUtf16>("?", 1, out);
            }
        }
        ++p;
    }
    if (out) bytes.CommitAppend(out);
}

}  // namespace

XmlOutput::~XmlOutput() {
    try {
        Flush();
    } catch (...) {
        // Only a document already failing gets here: the failure it reports
        // is the one that counts.
    }
}

void XmlOutput::AppendAscii(const char* text, uint32_t length) {
    char* out = bytes_.AppendRoom(length * (encoding_ == Encoding::kUtf16Le ? 2 : 1));
    bytes_.CommitAppend(encoding_ == Encoding::kUtf16Le ? PutAsciiAt<true>(text, length, out)
                                                        : PutAsciiAt<false>(text, length, out));
}

void XmlOutput::FlushPending() {
    AppendAscii(pending_, pendingLength_);
    pendingLength_ = 0;
}

void XmlOutput::PutLongAscii(const char* text, uint32_t length) {
    Flush();
    if (length <= kPending) {
        std::memcpy(pending_, text, length);
        pendingLength_ = length;
        return;
    }
    AppendAscii(text, length);
}

void XmlOutput::PutMarkup(const wchar_t* text, uint32_t length) {
    Flush();
    if (encoding_ == Encoding::kUtf16Le) fnd::osdep::AppendUtf16Le(bytes_, text, length);
    else fnd::AppendUtf8(bytes_, text, length);
}

void XmlOutput::PutEscaped(const wchar_t* text, uint32_t length, std::vector<uint32_t>* positions) {
    Flush();
    if (encoding_ == Encoding::kUtf16Le) Escape<true>(bytes_, text, length, positions);
    else Escape<false>(bytes_, text, length, positions);
}

void XmlOutput::PutHex(uint32_t value) {
    char digits[8];
    uint32_t at = 8;
    do {
        digits[--at] = kHexDigits[value & 0xFu];
        value >>= 4;
    } while (value);
    PutAscii(digits + at, 8 - at);
}

void XmlOutput::PutDecimal(int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    PutAscii(digits, static_cast<uint32_t>(result.ptr - digits));
}

void XmlOutput::PutGuid(const fnd::Guid& value) {
    // The bytes in text order: Data1 to Data3 were read as little-endian
    // numbers and are written most significant digit first.
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<uint8_t>(value.Data2 >> 8);
    bytes[5] = static_cast<uint8_t>(value.Data2);
    bytes[6] = static_cast<uint8_t>(value.Data3 >> 8);
    bytes[7] = static_cast<uint8_t>(value.Data3);
    std::memcpy(bytes + 8, value.Data4, 8);
    // Where each byte's two digits go in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
    static constexpr uint8_t kAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    char text[48] = "{00000000-0000-0000-0000-000000000000}";
    for (int i = 0; i < 16; ++i) std::memcpy(text + kAt[i], kByteDigits.pairs[bytes[i]], 2);
    PutAscii(text, 38);
}

// The largest double has 309 digits before the point; every one is written,
// since a value cut short would be read back as another number.
void XmlOutput::PutDouble(double value) {
    char text[400];
    // nl_langinfo reads the locale without writing anything, unlike
    // localeconv, so requests on several threads may ask at once.
    const char* point = nl_langinfo(RADIXCHAR);
    if (point[0] == '.' && point[1] == '\0') {
        // The same digits "%lf" gives, without parsing a format per value.
        const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
        PutAscii(text, static_cast<uint32_t>(result.ptr - text));
        return;
    }
    const int written = std::snprintf(text, sizeof text, "%lf", value);
    const uint32_t count =
        written < 0 ? 0 : static_cast<uint32_t>(written) < sizeof text ? static_cast<uint32_t>(written) : 0;
    // A separator beyond ASCII comes in the process code set.
    const fnd::WString wide = fnd::osdep::IConv(text, count, "");
    PutMarkup(wide.Data(), wide.Length());
}

}  // namespace qel::xml
