#include "serial/packets.h"

#include "serial/utf8.h"

std::size_t packet_length(std::string_view pending, const PacketRules& rules, bool gap_passed) {
    if (rules.lines) {
        const std::size_t feed = pending.find('\n');
        if (feed != std::string_view::npos) return feed + 1;
    }
    if (pending.size() >= static_cast<std::size_t>(TTYPORT_PACKET_MAX)) {
        // A character split here would make the text invalid UTF-8, which
        // browsers answer by dropping the connection.
        if (rules.binary) return pending.size();
        return pending.size() - relay::utf8_incomplete_tail(pending.data(), pending.size());
    }
    return gap_passed ? pending.size() : 0;
}
