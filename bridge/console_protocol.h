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
// Under --writers one: asks for the keyboard, the right to write, and gives
// it back. The relay answers them itself; they never reach the device.
struct Take {};
struct Release {};
using Request = std::variant<Break, SetLines, Pulse, Take, Release>;

// The device's request (BREAK, modem lines) that this one is; none for the
// keyboard's, which the relay answers itself.
std::optional<serial::Request> for_device(const Request& request);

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
// Why a take or release is refused where every client may write.
inline constexpr std::string_view kEveryoneWrites = "every client may write here (--writers all)";
// Why a write, a request or a take is refused while another client holds
// the keyboard (the refusal names it).
inline constexpr std::string_view kHeld =
    "another client holds the keyboard: take it once it is released or idle";
// Why a write or request is refused while nobody holds the keyboard.
inline constexpr std::string_view kTakeFirst =
    "nobody holds the keyboard: take it first ({\"do\":\"take\"})";
// Why a release by a client that does not hold the keyboard is refused.
inline constexpr std::string_view kNotHeld = "you do not hold the keyboard";
// The `do` of a refused binary message (bytes for the device).
inline constexpr std::string_view kWriteDo = "write";

// Who holds the keyboard: the user it signed in as (none without sign-in)
// and its address and port, as "192.0.2.7:51234".
struct Holder {
    std::optional<std::string> user;
    std::string address;
    bool operator==(const Holder&) const = default;
};

// Why a user who signed in as watch-only (its line of the password file
// says watch) may not act on the device.
inline constexpr std::string_view kWatchOnly =
    "you may only watch: your line of the password file says watch";

// `one_writer`: --writers one, where a client takes the keyboard to write.
std::string hello_event(bool write, bool one_writer);
// Who holds the keyboard now (null: nobody), and whether it is the client
// that receives the event.
std::string writer_event(const std::optional<Holder>& holder, bool you);
std::string port_event(PortState state);
// Before a replay of `bytes` of history, sent as binary messages.
std::string history_event(uint64_t bytes);
// At the end of the replay, or at once when there is none.
std::string live_event();
// A request carried out; for SetLines with the states it set.
std::string done_event(const Request& request);
// A well-formed request refused, and why.
std::string refused_event(const Request& request, std::string_view why);
// Something the client asked (`what`, a request's do or kWriteDo) refused,
// and why; with the holder of the keyboard when it is another client's.
std::string refused_event(std::string_view what, std::string_view why,
                          const std::optional<Holder>& holder);
// A malformed request.
std::string error_event(std::string_view why);

}  // namespace relay::console_protocol
