/*
 * Builds the text of each line the relay's console record prints, and paces a client's write
 * lines. Every line begins with the same "Client ADDRESS:PORT (USER)" prefix, with the user name
 * escaped so it stays one word. write_turn and hidden_at_leave change only the WriteRate the
 * caller passes in: writes past the per-second limit are counted there rather than shown. That
 * count is told later, either by the first write of a later window or by the client's leaving.
 */
#include "bridge/record.h"

#include <cstdio>
#include <utility>

#include "bridge/console_protocol.h"
#include "codec/escape.h"

namespace relay::record {

namespace {

// An escaped user name: four bytes for each byte of the longest name the
// password file takes (auth::kMaxUserName), so that a name is never cut.
constexpr size_t kUserShown = 4 * 64;

std::string prefix(const Who& who) {
    std::string line = "Client ";
    line.append(who.address).append(":").append(std::to_string(who.port)).append(" (");
    if (who.user.empty()) {
        line += '-';
    } else {
        // A space in the name would make it look like two words of the line.
        append_escaped(line, who.user, kUserShown, true);
    }
    return line + ")";
}

// UNKNOWN and HTTP break out of the switch, as would any value outside the enum, and all of them
// get the same fallback text.
std::string_view version_name(ws_type type) {
    switch (type) {
        case RFC6455:
            return "RFC 6455";
        case HYBI10:
            return "hybi-10";
        case HYBI07:
            return "hybi-07";
        case HYBI00:
            return "hybi-00";
        case HIXIE75:
            return "hixie-75";
        case UNKNOWN:
        case HTTP:
            break;
    }
    return "no WebSocket version";
}

// The subprotocol's token as the handshake echoed it; empty for none.
std::string_view subprotocol_name(ws_protocol protocol) {
    switch (protocol) {
        case CHAT:
            return "chat";
        case ECHOS:
            return "echo";
        case CONSOLE:
            return console_protocol::kName;
        case NONE:
            break;
    }
    return {};
}

}  // namespace

// A window opens at the first write ever (shown is 0) or at a write one second or more after the
// window began, so windows start at writes, not on clock seconds. For example, 20 writes shown
// from 0.1 s, then 3 hidden, then a write at 1.2 s: it returns hidden_before 3 and show true, and
// a new window starts at 1.2 s with shown 1.
WriteTurn write_turn(WriteRate& rate, Clock::time_point now) {
    WriteTurn turn;
    if (rate.shown == 0 || now - rate.window >= std::chrono::seconds(1)) {
        turn.hidden_before = rate.hidden;
        rate = {now, 0, 0};
    }
    if (rate.shown < kWriteLinesPerSecond) {
        ++rate.shown;
        turn.show = true;
    } else {
        ++rate.hidden;
    }
    return turn;
}

// Zeroes the count while returning it, so a second call gives 0 and the same hidden writes are
// never told twice.
uint64_t hidden_at_leave(WriteRate& rate) { return std::exchange(rate.hidden, 0); }

std::string joined_line(const Who& who, ws_type type, ws_protocol protocol) {
    std::string line = prefix(who) + " joined: ";
    line.append(version_name(type));
    const std::string_view subprotocol = subprotocol_name(protocol);
    if (subprotocol.empty()) return line + ", no subprotocol";
    return line.append(", subprotocol ").append(subprotocol);
}

// The stay is printed in seconds with one decimal place, so 2500 ms becomes "2.5".
std::string left_line(const Who& who, Clock::duration stayed, uint64_t bytes_sent,
                      std::string_view why) {
    char figures[96];
    std::snprintf(figures, sizeof figures, " left after %.1f s: %llu bytes sent to it; ",
                  std::chrono::duration<double>(stayed).count(),
                  static_cast<unsigned long long>(bytes_sent));
    std::string line = prefix(who) + figures;
    return line.append(why);
}

// Once the relay had ended the stream, that reason wins over the close code. CONTINUE, 1002 and
// 1007 fall through to the generic text.
std::string_view why_left(ws_connection_close end, bool ended_by_relay) {
    if (ended_by_relay) return "the relay ended its stream";
    switch (end) {
        case CLOSE_NORMAL:
            return "it closed the connection (1000)";
        case CLOSE_POLICY:
            return "closed with 1008: a message refused, or one that stopped coming";
        case CLOSE_BIG:
            return "closed with 1009: a message over what it may hold";
        case CLOSE_TYPE:
            return "closed with 1003: a message of a type the relay does not take";
        case CLOSE_UNEXPECTED:
            return "closed with 1011: a message the relay could not keep";
        case CLOSE_SHUTDOWN:
            return "the relay is shutting down";
        case CONTINUE:
        case CLOSE_PROTOCOL:
        case CLOSE_UTF8:
            break;
    }
    return "its connection ended";
}

std::string write_line(const Who& who, std::string_view text) {
    std::string line =
        prefix(who) + " wrote " + std::to_string(text.size()) + " bytes to the device";
    // For a 300-byte text, the line reads "wrote 300 bytes to the device, the first 120: "…"".
    if (text.size() > kShownText) line += ", the first " + std::to_string(kShownText);
    line += ": \"";
    // Never cut by the escaping: four bytes each at most.
    append_escaped(line, text.substr(0, kShownText), 4 * kShownText, false);
    return line + '"';
}

std::string hidden_line(const Who& who, uint64_t count) {
    return prefix(who) + ": " + std::to_string(count) +
           " writes to the device not shown (at most " + std::to_string(kWriteLinesPerSecond) +
           " lines a second)";
}

std::string request_line(const Who& who, std::string_view what,
                         std::optional<std::string_view> refusal) {
    std::string line = prefix(who) + " asked for ";
    // The request's `do` is one the parser took, yet escaped like all else.
    append_escaped(line, what, kShownText, true);
    // With no refusal the request counts as done. A refusal's text is escaped with room for four
    // bytes per byte of the longest request.
    if (!refusal) return line + ": done";
    line += ": refused, ";
    append_escaped(line, *refusal, 4 * console_protocol::kRequestMax, false);
    return line;
}

}  // namespace relay::record
