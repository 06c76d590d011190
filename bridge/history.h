// The most recent packets relayed, kept so that a client that joins late
// first sees the recent past. Off unless a size is set. The client list's
// lock guards it: packets are kept by the multicast and replayed as a client
// joins, both under that lock, so no packet is both replayed and sent live
// and none falls between the two.
#pragma once

#include <cstddef>
#include <string>

#include "bridge/framing.h"
#include "bridge/records.h"

namespace relay {

// The largest history a user may ask for, in KiB.
constexpr std::size_t HISTORY_MAX_KIB = 1024;

// Forgets what was kept and keeps up to `bytes` of the most recent packets'
// text from now on; 0 keeps nothing.
void history_set_capacity(std::size_t bytes);
bool history_enabled();

// Keeps a packet's bytes as the device sent them, dropping the oldest whole
// packets beyond the capacity.
void history_keep(const char* bytes, std::size_t len);
// The device's bytes kept.
std::size_t history_bytes();

// The kept packets, each framed with `opcode` as it would have been sent
// live to a client of `type`, in order (a text repaired as the live stream
// repairs it); empty for a version that is sent no data frames.
std::string history_frames(ws_type type, framing::Opcode opcode);

}  // namespace relay
