#include "bridge/history.h"

#include <deque>

#include "bridge/Communicate.h"
#include "bridge/utf8.h"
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

std::size_t history_bytes() { return kept_bytes; }

std::string history_frames(ws_type type, framing::Opcode opcode) {
    const versions::Encoding encoding = versions::kTable[type].writes;
    std::string out;
    if (opcode != framing::kText) {
        for (const std::string& packet : packets) frame_message(encoding, opcode, packet, out);
        return out;
    }
    // Each packet repaired alone, exactly as it went out live.
    std::string repaired;
    for (const std::string& packet : packets) {
        repaired.resize(packet.size() * UTF8_REPAIR_GROWTH);
        const std::size_t len = utf8_repair(packet.data(), packet.size(), repaired.data());
        frame_message(encoding, opcode, {repaired.data(), len}, out);
    }
    return out;
}

}  // namespace relay
