/*
 * Packets enter at the back with the next sequence and leave only from the front, by eviction or
 * acknowledgement, so the held sequences stay consecutive. first_unsent moves forward as packets
 * are sent and goes back to the front when the connection is lost. Evictions add to unreported
 * until backlog_take_drops clears it.
 */
#include "mqtt/backlog.h"

namespace mqtt {

namespace {

void drop_oldest(Backlog& backlog) {
    const QueuedPacket& oldest = backlog.packets.front();
    backlog.bytes -= oldest.bytes.size();
    ++backlog.unreported.packets;
    backlog.unreported.bytes += oldest.bytes.size();
    backlog.packets.pop_front();
}

}  // namespace

void backlog_push(Backlog& backlog, std::string_view packet) {
    if (packet.size() > backlog.capacity) {
        ++backlog.unreported.packets;
        backlog.unreported.bytes += packet.size();
        return;
    }
    while (backlog.bytes + packet.size() > backlog.capacity) drop_oldest(backlog);
    backlog.packets.push_back({backlog.next_sequence++, std::string(packet)});
    backlog.bytes += packet.size();
}

const QueuedPacket* backlog_next_unsent(const Backlog& backlog) {
    if (backlog.packets.empty() || backlog.packets.back().sequence < backlog.first_unsent)
        return nullptr;
    const uint64_t oldest = backlog.packets.front().sequence;
    // first_unsent can fall before the front once drops or acknowledgements have taken the packets
    // it pointed at; the oldest packet held then goes next.
    if (backlog.first_unsent <= oldest) return &backlog.packets.front();
    // The packets held have consecutive sequences: drops only take the oldest.
    return &backlog.packets[backlog.first_unsent - oldest];
}

void backlog_mark_sent(Backlog& backlog, uint64_t sequence) {
    if (sequence >= backlog.first_unsent) backlog.first_unsent = sequence + 1;
}

void backlog_acknowledge(Backlog& backlog, uint64_t sequence) {
    while (!backlog.packets.empty() && backlog.packets.front().sequence <= sequence) {
        backlog.bytes -= backlog.packets.front().bytes.size();
        backlog.packets.pop_front();
    }
}

void backlog_resend_all(Backlog& backlog) {
    backlog.first_unsent =
        backlog.packets.empty() ? backlog.next_sequence : backlog.packets.front().sequence;
}

Drops backlog_take_drops(Backlog& backlog) {
    const Drops drops = backlog.unreported;
    backlog.unreported = {};
    return drops;
}

}  // namespace mqtt
