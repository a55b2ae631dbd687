// The XML writer: elements appended in place to their document's output.
#include "xml/XmlElement.h"

#include <cstring>
#include <exception>

#include "foundation/Utf.h"

namespace qel::xml {

namespace {

uint32_t Measure(const char* name) { return static_cast<uint32_t>(std::strlen(name)); }
uint32_t Measure(const wchar_t* text) { return text ? fnd::WString::Measure(text) : 0; }

}  // namespace

XmlElement::~XmlElement() noexcept(false) {
    try {
        close();
    } catch (...) {
        // During unwinding a second exception would terminate the process;
        // the one already in flight is what the caller has to hear about.
        if (std::uncaught_exceptions() == 0) throw;
    }
}

void XmlElement::openRoot(XmlOutput* output, const char* name) {
    output_ = output;
    name_ = name;
    startTagClosed_ = false;
    if (!name || !output) return;
    nameLength_ = Measure(name);
    output->PutAscii("<", 1);
    output->PutAscii(name, nameLength_);
}

void XmlElement::openChild(const XmlElement& parent, const char* name) { openRoot(parent.output_, name); }

void XmlElement::beginAttribute(const char* name) {
    output_->PutAscii(" ", 1);
    output_->PutAscii(name, Measure(name));
    output_->PutAscii("='", 2);
}

void XmlElement::endAttribute() { output_->PutAscii("'", 1); }

void XmlElement::writeAttribute(const char* name, const wchar_t* text) {
    beginAttribute(name);
    output_->PutEscaped(text, Measure(text), nullptr);
    endAttribute();
}

void XmlElement::writeHexAttribute(const char* name, uint32_t value) {
    beginAttribute(name);
    output_->PutHex(value);
    endAttribute();
}

void XmlElement::writeDecimalAttribute(const char* name, uint32_t value) {
    beginAttribute(name);
    output_->PutDecimal(value);
    endAttribute();
}

void XmlElement::writeGuidAttribute(const char* name, const fnd::Guid& value) {
    beginAttribute(name);
    output_->PutGuid(value);
    endAttribute();
}

XmlOutput& XmlElement::openContent() {
    if (name_ && !startTagClosed_) {
        startTagClosed_ = true;
        output_->PutAscii(">", 1);
    }
    return *output_;
}

void XmlElement::writeText(const wchar_t* text, std::vector<uint32_t>* positions) {
    openContent().PutEscaped(text, Measure(text), positions);
}

void XmlElement::writeMarkup(const fnd::WString& markup) { openContent().PutMarkup(markup.Data(), markup.Length()); }

void XmlElement::writeMarkup(const fnd::NString& utf8Markup) {
    // Re-encoded first where it must be, so that bytes which do not decode
    // write nothing, not even the end of the start tag.
    if (output_->GetEncoding() == Encoding::kUtf16Le) {
        const fnd::WString wide = fnd::Utf8ToWide(utf8Markup);
        openContent().PutMarkup(wide.Data(), wide.Length());
        return;
    }
    openContent().Bytes().Append(utf8Markup);
}

void XmlElement::close() {
    // Forget the name first: if appending fails, the destructor must not try
    // to close a second time.
    const char* const name = name_;
    name_ = nullptr;
    if (!name) return;
    if (!startTagClosed_) {
        output_->PutAscii(" />", 3);
        return;
    }
    output_->PutAscii("</", 2);
    output_->PutAscii(name, nameLength_);
    output_->PutAscii(">", 1);
}

}  // namespace qel::xml
