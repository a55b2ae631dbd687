// Plain tables and safe text for the terminal.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qel::client {

/// Device text made harmless for a terminal: control characters (an escape sequence could move the
/// cursor or retitle the window) become "?"; line breaks stay only where `multiline` allows them.
std::string Printable(const std::string& text, bool multiline = false);

/// Columns separated by two spaces and padded to their widest cell; the last column is not padded.
class Table {
public:
    explicit Table(std::vector<std::string> headers);
    void Add(std::vector<std::string> row);
    void Print(std::ostream& out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace qel::client
