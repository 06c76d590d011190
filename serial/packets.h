// How the serial stream is cut into packets, each one message to the
// clients. Pure: the serial reader (ttyport.cpp) gathers the bytes and asks
// where the next packet ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

// The largest packet relayed at once; also the cut point of a stream that
// never pauses.
constexpr int TTYPORT_PACKET_MAX = 1024;

// The silence that ends a packet: a device's answer or reading comes out in
// one burst, and a person typing pauses longer.
inline constexpr std::chrono::milliseconds kDefaultGap{500};
// Bounds of --gap: a byte at 9600 baud takes a millisecond, and a packet
// held longer than ten seconds is no longer live.
inline constexpr std::chrono::milliseconds kMinGap{1};
inline constexpr std::chrono::milliseconds kMaxGap{10000};

struct PacketRules {
    std::chrono::milliseconds gap = kDefaultGap;
    bool lines = false;   // a line feed ends a packet too, and stays in it
    bool binary = false;  // raw bytes: a size cut never waits for a character to complete
};

// How many of the first bytes of `pending` (bytes read, not yet relayed; at
// most TTYPORT_PACKET_MAX) make the next packet: with `lines`, up to and
// including the first line feed; at the size limit, all of them, except that
// text hands the start of a character the cut would split on to the next
// packet; and every one once the line has been silent for the gap
// (`gap_passed`). 0 when the packet goes on.
std::size_t packet_length(std::string_view pending, const PacketRules& rules, bool gap_passed);
