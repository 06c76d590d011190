// The one way either program writes to its console. Each call writes one
// whole line, its text and the line end, with one write(2): lines of
// different threads never mix, and a line reaches journald, logger or a
// pipe the moment it is written, never held in a stdio buffer.
#pragma once

#include <string_view>

namespace base::console {

// Every console line ends so; the first design's lines end with CR LF, and
// serial terminals, journald and logger all show them as one line each.
inline constexpr std::string_view kLineEnd = "\r\n";

// Writes `text` and the line end to standard output.
void line(std::string_view text);
// The same on standard error: start-up errors and usage.
void error_line(std::string_view text);
// printf-style forms of the two.
[[gnu::format(printf, 1, 2)]] void linef(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void error_linef(const char* format, ...);
// Writes `text` with no line end, for the rare line that is finished by a
// later call (the shutdown's "CTRL-C, exiting..." then "Done").
void part(std::string_view text);
// A printf-style text written as it is, in one write: the first design's
// messages that bring line ends of their own ("...\n\n") keep them.
[[gnu::format(printf, 1, 2)]] void partf(const char* format, ...);

}  // namespace base::console
