// The one streaming XML writer of the service: elements written straight into
// the bytes of their document.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/StringBase.h"
#include "xml/XmlOutput.h"

namespace qel::xml {

/// True for the characters of the XML 1.0 Char production: 0x9, 0xA, 0xD,
/// 0x20-0xD7FF, 0xE000-0xFFFD and 0x10000-0x10FFFF. Compared as an unsigned
/// 32-bit value, so a negative wchar_t (x86-64) is never a character.
constexpr bool IsXmlChar(wchar_t c) noexcept {
    const uint32_t u = static_cast<uint32_t>(c);
    return u == 0x9u || u == 0xAu || u == 0xDu || (u >= 0x20u && u <= 0xD7FFu) || (u >= 0xE000u && u <= 0xFFFDu) ||
           (u >= 0x10000u && u <= 0x10FFFFu);
}

/// One element being written, appended in place to the output of its
/// document. It lives on the writer's stack and holds only pointers: the
/// output belongs to the caller, and the name (ASCII) is not copied, so it
/// must outlive the element.
///
/// Use: open (root or child), attributes, then any mix of text and children,
/// then close. A child may be opened only after the parent's start tag was
/// ended (openContent, or any text). An element without a name is a fragment:
/// it writes no tags and serves as the parent of top-level elements appended
/// one after another.
///
/// Free text is escaped as it is written (see XmlOutput::PutEscaped); markup
/// written with writeMarkup is taken as it is. Failures of the output
/// (std::bad_alloc, BoundExceeded, InvalidSequence) pass through unchanged.
class XmlElement {
public:
    XmlElement() noexcept = default;
    /// Closes the element if close() was not called, so an element left by an
    /// exception still gets its end tag. A failure to append the end tag is
    /// thrown unless another exception is already unwinding the stack.
    ~XmlElement() noexcept(false);

    // Copies would close the same element twice.
    XmlElement(const XmlElement&) = delete;
    XmlElement& operator=(const XmlElement&) = delete;

    /// Starts a document's top element: appends "<" and the name (nothing
    /// for a null name).
    void openRoot(XmlOutput* output, const char* name);
    /// Starts an element in the parent's document; the parent only supplies
    /// the output and is not changed (its start tag must already be ended).
    void openChild(const XmlElement& parent, const char* name);

    /// ` name='text'`, the text escaped; it ends at its NUL (null is empty),
    /// as the framework's strings do. `name` is ASCII.
    void writeAttribute(const char* name, const wchar_t* text);
    /// ` name='value'` with the value in upper-case hexadecimal.
    void writeHexAttribute(const char* name, uint32_t value);
    /// ` name='value'` in decimal.
    void writeDecimalAttribute(const char* name, uint32_t value);
    /// ` name='{...}'`, the registry form of the GUID.
    void writeGuidAttribute(const char* name, const fnd::Guid& value);

    /// Ends the start tag with ">" if it is still open and returns the output,
    /// for content formatted in place.
    XmlOutput& openContent();
    /// Ends the start tag, then the text escaped (NUL-terminated, null is
    /// empty); positions as XmlOutput::PutEscaped.
    void writeText(const wchar_t* text, std::vector<uint32_t>* positions = nullptr);
    /// Ends the start tag, then markup rendered earlier, as it is: wide, or
    /// UTF-8 (exception::InvalidSequence, before anything is written, when a
    /// UTF-16LE document is given bytes that do not decode).
    void writeMarkup(const fnd::WString& markup);
    void writeMarkup(const fnd::NString& utf8Markup);

    /// Appends " />" while the start tag is open, otherwise "</name>"; a
    /// fragment writes nothing. Later calls and the destructor write nothing,
    /// but the element can still serve as a parent for openChild.
    void close();

private:
    void beginAttribute(const char* name);
    void endAttribute();

    XmlOutput* output_ = nullptr;
    const char* name_ = nullptr;
    uint32_t nameLength_ = 0;
    bool startTagClosed_ = false;
};

}  // namespace qel::xml
