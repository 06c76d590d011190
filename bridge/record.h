// The relay's record on its console: a line when a client joins and when
// it leaves, a line for every message it writes to the device and every
// console request it makes. Pure: the text of each line and the rate of a
// client's write lines; Websocket.cpp prints them as they happen.
//
// Every text a client chose (what it writes, the user it signed in as) is
// escaped as paneld's access log escapes (codec/escape.h): a client can
// neither forge a line nor reach the terminal that shows the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "websocket/records.h"

namespace relay::record {

using Clock = std::chrono::steady_clock;

// A client's write lines per second at most: a person typing or pasting is
// shown whole, and a program flooding the device cannot flood the console
// (or the journal that keeps it) with a line per message.
inline constexpr uint32_t kWriteLinesPerSecond = 20;
// Of a message's text, a write line shows this many bytes: a command line
// whole, never a screenful.
inline constexpr size_t kShownText = 120;

// Whom a line is about: the client's address and port, and the user it
// signed in as (empty for none, shown as "-").
struct Who {
    std::string_view address;
    int port = 0;
    std::string_view user;
};

// The rate of one client's write lines: when the second of its current
// window began (with the line that began it), and how many writes of that
// window were shown and not shown.
struct WriteRate {
    Clock::time_point window{};
    uint32_t shown = 0;
    uint64_t hidden = 0;
};

// What the console says for one write.
struct WriteTurn {
    bool show = false;           // the write's own line
    uint64_t hidden_before = 0;  // writes of an earlier second not shown, said first; 0: none
};

// The turn of a write at `now`.
WriteTurn write_turn(WriteRate& rate, Clock::time_point now);
// The writes not shown that the client's leaving still has to tell; they
// are told once.
uint64_t hidden_at_leave(WriteRate& rate);

// What the record keeps of one client while it is listed.
struct Track {
    Clock::time_point joined{};
    WriteRate writes;
};

// "Client ADDRESS:PORT (USER) joined: VERSION, subprotocol NAME"
std::string joined_line(const Who& who, ws_type type, ws_protocol protocol);
// "Client ADDRESS:PORT (USER) left after S s: N bytes sent to it; WHY"
std::string left_line(const Who& who, Clock::duration stayed, uint64_t bytes_sent,
                      std::string_view why);
// Why a client left, from how its reading ended and whether the relay had
// ended its stream before (cut off, or closed by another thread).
std::string_view why_left(ws_connection_close end, bool ended_by_relay);
// "Client ADDRESS:PORT (USER) wrote N bytes to the device: "TEXT"", the
// text cut at kShownText bytes ("..., the first 120: ").
std::string write_line(const Who& who, std::string_view text);
// "Client ADDRESS:PORT (USER): N writes to the device not shown (...)"
std::string hidden_line(const Who& who, uint64_t count);
// "Client ADDRESS:PORT (USER) asked for DO: done", or "...: refused, WHY".
std::string request_line(const Who& who, std::string_view what,
                         std::optional<std::string_view> refusal);

}  // namespace relay::record
