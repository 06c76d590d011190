// The access log of --access-log: one line per answered request on standard
// output, in the Common Log Format:
//   ADDRESS - USER [DD/Mon/YYYY:HH:MM:SS +0000] "REQUEST LINE" STATUS BYTES
// USER is who signed in, or "-"; the time is UTC; BYTES counts the body
// sent (the file, the script's output or the error page), without the
// header. In the request line and the user, a control character, a byte
// above 0x7e, '"' and '\' are written as \xHH, so that a client can neither
// forge a line nor reach a terminal that shows the log.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace paneld {

struct AccessEntry {
    std::string_view address;
    std::time_t time;
    std::string_view request_line;
    int status;
    size_t bytes;
    std::string_view user;  // empty when no one signed in
};

// The entry's line, with its line feed; at most kAccessLineMost bytes.
std::string access_log_line(const AccessEntry& entry);

// Longest line: a pipe or a stream socket takes it in one write, so the
// lines of children writing at once never interleave.
inline constexpr size_t kAccessLineMost = 4096;

// Writes the entry's line to standard output in one write, after what the
// process printed before it.
void write_access_log(const AccessEntry& entry);

}  // namespace paneld
