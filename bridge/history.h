// The most recent packets relayed, kept so that a client that joins late
// first sees the recent past. Off unless a size is set. The serial reader
// keeps each packet under the client list's lock, and a joining client takes
// a snapshot under that same lock, in the step in which it joins the live
// stream: no packet is both replayed and sent live, and none falls between
// the two. The snapshot costs a handful of pointers however much is kept;
// the joining client frames it afterwards, without any lock, while the
// reader goes on.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "websocket/framing.h"
#include "websocket/records.h"

namespace relay {

// The largest history a user may ask for, in KiB.
constexpr std::size_t HISTORY_MAX_KIB = 1024;

// Packets are kept in blocks that are only ever appended to and never move,
// so that a snapshot may read them while the reader appends after them.
struct HistoryBlock;

// The packets kept when it was taken; it keeps the blocks it reads alive.
struct HistorySnapshot {
    std::vector<std::shared_ptr<const HistoryBlock>> blocks;
    std::size_t from = 0;   // where the oldest packet begins in the first block
    std::size_t to = 0;     // where the newest packet ends in the last block
    std::size_t bytes = 0;  // the device's bytes it holds

    bool empty() const { return blocks.empty(); }
};

// Forgets what was kept and keeps up to `bytes` of the most recent packets'
// text from now on; 0 keeps nothing.
void history_set_capacity(std::size_t bytes);
bool history_enabled();

// Keeps a packet's bytes as the device sent them, dropping the oldest whole
// packets beyond the capacity. Under the client list's lock.
void history_keep(const char* bytes, std::size_t len);

// The packets kept now. Under the client list's lock.
HistorySnapshot history_snapshot();

// The snapshot's packets, each framed with `opcode` as it would have been
// sent live to a client of `type`, in order (a text repaired as the live
// stream repairs it); empty for a version that is sent no data frames.
// Needs no lock.
std::string history_frames(const HistorySnapshot& kept, ws_type type, framing::Opcode opcode);

}  // namespace relay
