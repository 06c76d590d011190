#include "webserver/access_log.h"

#include "base/console.h"
#include "codec/escape.h"

namespace paneld {

namespace {

// Room left for the escaped request line: the rest of the line (address,
// user, time, status and bytes) takes far less than this leaves.
constexpr size_t kRequestLineMost = 3000;
constexpr size_t kUserMost = 256;

}  // namespace

std::string access_log_line(const AccessEntry& entry) {
    std::tm utc{};
    gmtime_r(&entry.time, &utc);
    char time[40];
    std::strftime(time, sizeof time, "%d/%b/%Y:%H:%M:%S +0000", &utc);
    std::string line(entry.address);
    line += " - ";
    if (entry.user.empty()) {
        line += '-';
    } else {
        // A space in the user would shift the fields that follow.
        append_escaped(line, entry.user, kUserMost, true);
    }
    line += " [";
    line += time;
    line += "] \"";
    append_escaped(line, entry.request_line, kRequestLineMost, false);
    line += "\" " + std::to_string(entry.status) + ' ' + std::to_string(entry.bytes) + '\n';
    return line;
}

// The line keeps the Common Log Format's own end, a line feed alone, which
// the tools that read such logs expect: it is written whole with its end,
// not given the console's. A log that cannot be written loses the line;
// the answer was sent.
void write_access_log(const AccessEntry& entry) { base::console::part(access_log_line(entry)); }

}  // namespace paneld
