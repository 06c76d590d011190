// The console protocol, board-console.1: a client that offers it as a
// subprotocol gets the device's bytes as binary messages, events about the
// stream and the port as JSON texts, and may ask for a BREAK and for the
// modem lines. Pure: what one request text asks, and the text of each event; the relay's service
// threads do the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "serial/requests.h"
#include "websocket/subprotocol.h"

namespace relay::console_protocol {

// The subprotocol's token, as offered and as echoed; the handshake chooses
// it (websocket/subprotocol.h).
inline constexpr std::string_view kName = subprotocol::kConsole;

// ---- requests

// A request text longer than this is refused unread: the longest request
// is some 50 bytes, and a bound keeps the reader's work small.
inline constexpr std::size_t kRequestMax = 1024;
// Bounds of a BREAK's and a pulse's length: a BREAK of a few hundred ms
// reaches every bootloader, a reset pulse needs tens; longer only holds the
// device's queue.
inline constexpr std::chrono::milliseconds kMinLength{1};
inline constexpr std::chrono::milliseconds kMaxLength{2000};

using serial::Break;
using serial::ModemLine;
using serial::Pulse;
using serial::SetLines;
using Request = std::variant<Break, SetLines, Pulse>;

// The request's `do`, as its answer repeats it.
std::string_view do_of(const Request& request);
std::string_view name_of(ModemLine line);

// One request text: the request, or the words of the error event that say
// what was wrong with it.
struct Parsed {
    std::optional<Request> request;
    std::string why;  // set when there is no request
};
Parsed parse_request(const char* bytes, std::size_t length);

// ---- events (each one JSON text)

using serial::PortState;

// The refusal of every request of a relay without -w.
inline constexpr std::string_view kNoWrites =
    "this relay does not accept writes (start it with -w)";
// Why a user who signed in as watch-only (its line of the password file
// says watch) may not act on the device.
inline constexpr std::string_view kWatchOnly =
    "you may only watch: your line of the password file says watch";

std::string hello_event(bool write);
std::string port_event(PortState state);
// Before a replay of `bytes` of history, sent as binary messages.
std::string history_event(uint64_t bytes);
// At the end of the replay, or at once when there is none.
std::string live_event();
// A request carried out; for SetLines with the states it set.
std::string done_event(const Request& request);
// A well-formed request refused, and why.
std::string refused_event(const Request& request, std::string_view why);
// A malformed request.
std::string error_event(std::string_view why);

}  // namespace relay::console_protocol
