// Result documents through iconv and libxml2 into the client's element tree.
#include "client/Answer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "foundation/Utf.h"
#include "foundation/osdep/IConv.h"

namespace qel::client {

namespace {

// Folds only ASCII A to Z, so `lower` must already be lower case. For example, "text/xml;
// Charset=UTF-8" folds to contain "charset=utf-8".
bool ContainsNoCase(const std::string& text, const std::string& lower) {
    std::string folded = text;
    for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return folded.find(lower) != std::string::npos;
}

std::string ToUtf8(const std::string& body, const std::string& contentType) {
    // Any content type that does not name UTF-8, an empty one included, is taken as UTF-16LE.
    if (ContainsNoCase(contentType, "charset=utf-8")) return body;
    // UTF-16 code units are two bytes, so an odd length means the body was truncated.
    if (body.size() % 2 != 0) throw ClientError("the device's answer is cut: an odd number of UTF-16 bytes");
    // IConv takes a 32-bit length; this check keeps the cast below from wrapping.
    if (body.size() > UINT32_MAX) throw ClientError("the device's answer is too large");
    const fnd::WString wide = fnd::osdep::IConv(body.data(), static_cast<uint32_t>(body.size()), "UTF-16LE");
    const fnd::NString utf8 = fnd::WideToUtf8(wide);
    return std::string(utf8.Data(), utf8.Length());
}

// The declaration still names the encoding the bytes had on the wire.
void DeclareUtf8(std::string& document) {
    // `end` is the last "?>" before the first '>', the close of the XML declaration, and only text
    // before it is searched. An encoding attribute further into the document is therefore never
    // rewritten. Of the three spellings listed, the first one found is replaced.
    const size_t end = document.rfind("?>", document.find('>'));
    if (document.compare(0, 5, "<?xml") != 0 || end == std::string::npos) return;
    for (const char* declared : {"encoding='utf-16le'", "encoding=\"utf-16le\"", "encoding='UTF-16LE'"}) {
        const size_t at = document.find(declared);
        if (at != std::string::npos && at < end) {
            document.replace(at, std::char_traits<char>::length(declared), "encoding='utf-8'");
            return;
        }
    }
}

// libxml2 leaves names and contents null when absent; those become empty strings.
std::string Text(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// Copies one element, its attributes and its character data, then recurses into its element
// children. `count` is shared across the whole walk and starts at 1 for the root, so the tree
// holds at most kMaxElements elements.
void Convert(const xmlNode* node, Element& out, size_t& count) {
    out.name = Text(node->name);
    for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        // xmlNodeGetContent returns a fresh copy of the attribute's value that the caller owns;
        // the unique_ptr hands it to xmlFree on each iteration.
        std::unique_ptr<xmlChar, decltype(xmlFree)> value(xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attribute)),
                                                          xmlFree);
        out.attributes.emplace_back(Text(attribute->name), Text(value.get()));
    }
    for (const xmlNode* child = node->children; child; child = child->next) {
        // Text and CDATA pieces are concatenated into one string, so text split by a child element
        // is joined. Comments and processing instructions are dropped.
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
            out.text += Text(child->content);
        } else if (child->type == XML_ELEMENT_NODE) {
            // The count is checked before the child is added, so passing the limit fails the parse
            // instead of truncating the tree.
            if (++count > kMaxElements) throw ClientError("the device's answer has too many elements");
            out.children.emplace_back();
            Convert(child, out.children.back(), count);
        }
    }
}

}  // namespace

const std::string* Element::Attribute(const std::string& attribute) const {
    // A linear scan, so with a repeated name the first one wins.
    for (const auto& [key, value] : attributes)
        if (key == attribute) return &value;
    return nullptr;
}

const Element* Element::Child(const std::string& child) const {
    for (const Element& element : children)
        if (element.name == child) return &element;
    return nullptr;
}

Answer ParseAnswer(const std::string& body, const std::string& contentType) {
    Answer answer;
    answer.document = ToUtf8(body, contentType);
    // xmlReadMemory takes an int length.
    if (answer.document.size() > INT32_MAX) throw ClientError("the device's answer is too large");
    // No network, no entity expansion, no DTD: a document names nothing the client then fetches.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(answer.document.data(), static_cast<int>(answer.document.size()), nullptr, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    // XML_PARSE_IGNORE_ENC makes libxml2 read the bytes as the UTF-8 they now are, even while the
    // declaration may still name UTF-16LE. NOERROR and NOWARNING keep libxml2 quiet, so a
    // malformed answer only shows up as a null document here.
    if (!doc) throw ClientError("the device's answer is not a well-formed XML document");
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) throw ClientError("the device's answer has no root element");
    // The root counts as the first element.
    size_t count = 1;
    Convert(root, answer.root, count);
    const std::string* hr = answer.root.Attribute("hr");
    // hr must be one to eight hex digits, so it fits in 32 bits before the cast.
    if (!hr || hr->empty() || hr->size() > 8 || hr->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ClientError("the device's answer has no status (hr)");
    // Parsed as unsigned and then narrowed in two's complement. "FFFFFFFF" becomes -1, and any
    // value from 80000000 up is negative, which callers treat as failure.
    answer.hr = static_cast<int32_t>(std::stoul(*hr, nullptr, 16));
    // Done after parsing, so libxml2 never sees the edited text; afterwards the declaration
    // matches the UTF-8 bytes for anyone who prints or re-parses `document`.
    DeclareUtf8(answer.document);
    return answer;
}

}  // namespace qel::client
