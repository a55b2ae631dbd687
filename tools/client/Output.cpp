// Table layout and the terminal filter.
#include "client/Output.h"

#include <algorithm>

namespace qel::client {

namespace {

// Code points, not bytes, so that a column of "Réseau" lines up.
size_t Width(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string Printable(const std::string& text, bool multiline) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        const bool allowed = multiline && (c == '\n' || c == '\t');
        if ((c < 0x20 && !allowed) || c == 0x7F) out[i] = '?';
        // C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F") act as escapes on some terminals.
        if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(out[i + 1]) <= 0x9F)
            out.replace(i, 2, "?");
    }
    return out;
}

Table::Table(std::vector<std::string> headers) { rows_.push_back(std::move(headers)); }

void Table::Add(std::vector<std::string> row) {
    for (std::string& cell : row) cell = Printable(cell);
    rows_.push_back(std::move(row));
}

void Table::Print(std::ostream& out) const {
    std::vector<size_t> widths;
    for (const auto& row : rows_)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], Width(row[i]));
        }
    for (const auto& row : rows_) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
        }
        out << line << '\n';
    }
}

}  // namespace qel::client
