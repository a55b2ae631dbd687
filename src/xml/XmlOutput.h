// The bytes of one result document, written straight into the encoding of
// its answer: markup, escaped text and values formatted in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/Guid.h"
#include "foundation/StringBase.h"

namespace qel::xml {

enum class Encoding : uint8_t { kUtf16Le, kUtf8 };

/// Appends to a byte string that the caller owns (and may reuse from one
/// document to the next). Every piece goes into the string's spare room and
/// is committed once written: no temporary text, no second pass. ASCII
/// markup and numbers gather in a small buffer first and go into the string
/// together, so that an element costs a room check or two, not one per
/// piece. Growth failures (std::bad_alloc, BoundExceeded) pass through and
/// leave the bytes committed so far.
class XmlOutput {
public:
    XmlOutput(fnd::NString& bytes, Encoding encoding) noexcept : bytes_(bytes), encoding_(encoding) {}
    /// Flushes what is gathered; a failure to do so is lost, so a caller that
    /// must hear of it calls Flush itself.
    ~XmlOutput();
    XmlOutput(const XmlOutput&) = delete;
    XmlOutput& operator=(const XmlOutput&) = delete;

    Encoding GetEncoding() const noexcept { return encoding_; }
    /// The string, with everything written so far in it.
    fnd::NString& Bytes() {
        Flush();
        return bytes_;
    }
    /// Puts the gathered ASCII into the string.
    void Flush() {
        if (pendingLength_ > 0) FlushPending();
    }

    /// ASCII as it is: names and the fixed pieces of markup.
    void PutAscii(const char* text, uint32_t length) {
        if (length <= kPending - pendingLength_) {
            std::memcpy(pending_ + pendingLength_, text, length);
            pendingLength_ += length;
            return;
        }
        PutLongAscii(text, length);
    }
    /// Wide text unchanged: markup rendered earlier, such as the debug report.
    void PutMarkup(const wchar_t* text, uint32_t length);
    /// Text escaped as it is written, for character data and single-quoted
    /// attribute values alike: the five markup characters become entities and
    /// every character XML 1.0 forbids becomes "?". When `positions` is given,
    /// the index of each "?" in the escaped text, counted in characters, is
    /// appended to it.
    void PutEscaped(const wchar_t* text, uint32_t length, std::vector<uint32_t>* positions);

    /// Upper-case hexadecimal without leading zeros ("0" for zero).
    void PutHex(uint32_t value);
    /// Decimal, "-" before a negative number.
    void PutDecimal(int64_t value);
    /// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
    void PutGuid(const fnd::Guid& value);
    /// What "%lf" gives: fixed notation, six decimals, every digit of the
    /// integer part; the separator of the process locale.
    void PutDouble(double value);

private:
    static constexpr uint32_t kPending = 240;

    void AppendAscii(const char* text, uint32_t length);
    void FlushPending();
    void PutLongAscii(const char* text, uint32_t length);

    fnd::NString& bytes_;
    Encoding encoding_;
    uint32_t pendingLength_ = 0;
    char pending_[kPending];
};

}  // namespace qel::xml
