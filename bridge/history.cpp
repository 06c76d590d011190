#include "bridge/history.h"

#include <deque>

#include "bridge/Communicate.h"
#include "bridge/versions.h"

namespace relay {

namespace {

std::size_t capacity = 0;
std::size_t kept_bytes = 0;
std::deque<std::string> packets;

}  // namespace

void history_set_capacity(std::size_t bytes) {
    capacity = bytes;
    packets.clear();
    kept_bytes = 0;
}

bool history_enabled() { return capacity > 0; }

void history_keep(const char* text, std::size_t len) {
    if (capacity == 0) return;
    if (len > capacity) {
        // Older packets without this one would show a gap before the live
        // stream: a late joiner then starts with the live stream alone.
        packets.clear();
        kept_bytes = 0;
        return;
    }
    packets.emplace_back(text, len);
    kept_bytes += len;
    while (kept_bytes > capacity) {
        kept_bytes -= packets.front().size();
        packets.pop_front();
    }
}

std::string history_frames(ws_type type, framing::Opcode opcode) {
    const versions::Encoding encoding = versions::kTable[type].writes;
    std::string out;
    for (const std::string& packet : packets) frame_message(encoding, opcode, packet, out);
    return out;
}

}  // namespace relay
