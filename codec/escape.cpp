/*
 * Appends text with every byte outside printable ASCII, and every quote and backslash, written as
 * lowercase \xHH. When `escape_space` is set the space is escaped too. Once the next piece would
 * pass `most` added characters, "..." is appended and the rest is dropped.
 */
#include "codec/escape.h"

void append_escaped(std::string& line, std::string_view text, size_t most, bool escape_space) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t start = line.size();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool raw =
            byte >= (escape_space ? 0x21 : 0x20) && byte < 0x7f && c != '"' && c != '\\';
        // Only what this call added counts against `most`, not what the line held before it.
        if (line.size() - start + (raw ? 1 : 4) > most) {
            line += "...";
            return;
        }
        if (raw) {
            line += c;
        } else {
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 0xf];
        }
    }
}
