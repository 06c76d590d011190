// The one escaping of outside text for a console or log line: what a client
// sends, shown so that it can neither forge a line nor reach a terminal
// that shows the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends `text` to `line` with every byte a line must not hold raw written
// as \xHH: control characters, bytes from 0x7f on, '"' and '\' (so that a
// quoted text cannot be closed early); a space is raw unless
// `escape_space`. At most `most` bytes of output; a cut text ends with
// "...".
void append_escaped(std::string& line, std::string_view text, size_t most, bool escape_space);
