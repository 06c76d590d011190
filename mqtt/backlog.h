// The packets on their way to the broker: kept, oldest first, until the
// broker has acknowledged them, so that a connection lost with packets in
// flight sends them again on the next one. Bounded in bytes: what does not
// fit pushes the oldest out, and the drops are counted for one report.
// Plain data and free functions; the link guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace mqtt {

struct QueuedPacket {
    uint64_t sequence;  // counts the packets held, from 0
    std::string bytes;
};

// Packets dropped for want of room since the last report.
struct Drops {
    uint64_t packets = 0;
    uint64_t bytes = 0;
};

struct Backlog {
    std::deque<QueuedPacket> packets;  // oldest first
    uint64_t next_sequence = 0;        // the sequence of the next packet pushed
    // Packets before this sequence have been handed to the broker and wait
    // for its acknowledgement; those from it on have not been sent.
    uint64_t first_unsent = 0;
    std::size_t bytes = 0;     // of all packets held
    std::size_t capacity = 0;  // most bytes held
    Drops unreported;
};

// Queues a copy of `packet`, dropping the oldest packets (sent or not) until
// it fits; a packet larger than the whole capacity is itself dropped.
void backlog_push(Backlog& backlog, std::string_view packet);
// The oldest packet not yet sent, or nullptr.
const QueuedPacket* backlog_next_unsent(const Backlog& backlog);
// `sequence` has been handed to the broker.
void backlog_mark_sent(Backlog& backlog, uint64_t sequence);
// The broker acknowledged `sequence`: the broker acknowledges in the order
// it received, so it and every packet before it are done.
void backlog_acknowledge(Backlog& backlog, uint64_t sequence);
// The connection is gone: everything held goes again, oldest first.
void backlog_resend_all(Backlog& backlog);
// The drops since the last call, which starts a new count.
Drops backlog_take_drops(Backlog& backlog);

}  // namespace mqtt
