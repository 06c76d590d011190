// Where the serial stream is cut into packets, on arbitrary bytes from the
// device: the first byte picks the rules (line feeds, binary) and how the
// bytes arrive in reads, the rest is the stream. The cuts are replayed as
// the serial reader makes them, and every packet must be whole, within the
// size limit, and the packets together the stream, byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serial/packets.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const PacketRules rules{kDefaultGap, (data[0] & 1) != 0, (data[0] & 2) != 0};
    // Bytes per read, as a terminal hands them over: 1 to 64.
    const size_t chunk = static_cast<size_t>(data[0] >> 2) + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string pending;
    std::string joined;
    size_t at = 0;
    while (at < stream.size() || !pending.empty()) {
        const size_t room = TTYPORT_PACKET_MAX - pending.size();
        const size_t take = std::min({chunk, room, stream.size() - at});
        pending.append(stream.substr(at, take));
        at += take;
        // The line goes silent once the stream has all arrived.
        const bool gap_passed = at == stream.size();
        for (size_t n; (n = packet_length(pending, rules, gap_passed)) > 0;) {
            check(n <= pending.size() && n <= static_cast<size_t>(TTYPORT_PACKET_MAX));
            const std::string_view packet = std::string_view(pending).substr(0, n);
            // A line feed ends a packet only where the rules say so.
            if (rules.lines) check(packet.find('\n') == n - 1 || packet.find('\n') == packet.npos);
            joined.append(packet);
            pending.erase(0, n);
        }
        // A full buffer is always cut: the reader must never stall.
        check(pending.size() < static_cast<size_t>(TTYPORT_PACKET_MAX));
        check(!gap_passed || pending.empty());
    }
    check(joined == stream);
    return 0;
}
