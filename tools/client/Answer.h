// A device's answer: its document decoded, checked and read into a small element tree.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qel::client {

/// Any failure the user is told about in one line; the command then exits non-zero.
struct ClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // the element's own character data, children's excluded
    std::vector<Element> children;

    /// The attribute's value, or null when the element has none.
    const std::string* Attribute(const std::string& attribute) const;
    /// The first child of that name, or null.
    const Element* Child(const std::string& child) const;
};

/// Bounds on what a document may hold, so that a hostile device cannot make the client build an
/// unbounded tree; libxml2 bounds the depth and the size of one text itself.
inline constexpr size_t kMaxElements = 100000;

struct Answer {
    int32_t hr = 0;
    std::string document;  // UTF-8, its declaration saying so
    Element root;
};

/// Reads a document in the encoding that `contentType` names (UTF-16LE unless it says UTF-8).
/// Throws ClientError for anything that is not a well-formed result document with a hexadecimal
/// "hr": a cut answer, a missing attribute, too many elements.
Answer ParseAnswer(const std::string& body, const std::string& contentType);

}  // namespace qel::client
