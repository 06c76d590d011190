// The relay's outgoing streams: every batch of packets is framed once per
// encoding into a ring of its own, and each listed client is sent the ring
// from its own place in it, by whichever thread gets to it first, with sends
// that never wait. So the serial reader never waits for a client, and a
// client that reads slowly or not at all only falls behind; once it is more
// than the lag behind, it is cut off.
//
// A client's stream ends with a close frame that carries why (cut off, a
// refused text, a text over budget): the close goes after the bytes already
// on their way, the rest of the frame being sent included, and has the
// grace time to go; then the connection ends whether it went or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/client.h"
#include "websocket/framing.h"
#include "websocket/versions.h"

namespace relay::fanout {

// How far a client may fall behind the stream, in KiB, before it is cut
// off: seconds of the fastest line, and little beside a board's memory,
// since each encoding's ring holds this much.
inline constexpr size_t kDefaultLagKiB = 1024;
inline constexpr size_t kMinLagKiB = 16;
inline constexpr size_t kMaxLagKiB = 16384;

// Sets the lag and makes the rings; before the first client is listed.
void set_lag(size_t bytes);

// The close status of a client that is cut off, or whose message to the
// device is refused (policy violation).
inline constexpr uint16_t kCutOffStatus = 1008;

// How long a client whose stream ended has for its close frame to leave:
// a client that still reads takes the few KiB ahead of it in moments, and
// one that does not costs its thread and descriptor no longer than this.
inline constexpr std::chrono::milliseconds kCloseGrace{5000};

// ---- under the client list's lock

// Frames the packets, each a message of `opcode`, into the ring of every
// encoding in use, after the stream so far; and the device's `raw` bytes of
// the same packets, as binary messages, into the console protocol's.
void publish_locked(const websocket_text* texts, const websocket_text* raw, size_t count,
                    framing::Opcode opcode);
// Frames one event of the console protocol, a text message, into its ring.
void publish_event_locked(std::string_view event);

// A client joins the stream of its version at its current end, after the
// bytes of `before` (its upgrade response) and, when `replay` is set, after
// the replay that its own thread frames next (see replay()).
void join_locked(ws_client* c, std::string before, bool replay);
// A client that leaves the list leaves its stream.
void leave_locked(const ws_client* c);

// ---- without the list lock, the client pinned or owned

// Hands over the framed replay of a client that joined with one; its stream
// follows it.
void replay(ws_client* c, std::string frames);

// Sends the client what it may be sent now, never waiting: what goes
// before, a pong at a frame boundary, and the stream. Cuts the client off
// once it lags too far behind. Afterwards `sending.waiting` says whether
// bytes still wait for room in its socket; when that begins, `sending.wake`
// is told, so that the client's own thread waits for the room and pushes.
void push(ws_client* c);

// What the serial reader does for each client after publishing: push, or
// for a client whose bytes already wait for room (its own thread pushes
// them once room comes) only check how far behind it is.
void push_stream(ws_client* c);

// Sends a pong (or any whole control frame) at the client's next frame
// boundary. A client that pings faster than it reads waits for its pongs to
// go, reading nothing more meanwhile: it holds up no one but itself. False
// when the client's stream has ended, or its stream did not let the frame
// into the queue before the deadline.
bool send_control(ws_client* c, std::string_view frame, net::Deadline deadline);

// The events a client is sent of its own, each replacing an older one of
// its kind that has not begun to go (ws_sending::notices).
enum class Notice : uint8_t { kHello, kWriter };
// Sets the client's latest event of a kind, a text message, to go at its
// next frame boundary; never sends (push() does).
void notify(ws_client* c, Notice kind, std::string_view event);

// Ends the client's stream with a close frame carrying `status`, to go
// after the bytes already on their way, within the grace time.
void end_with(ws_client* c, uint16_t status);

// Where a client's end stands: whether its stream has ended, whether the
// relay ended it (cut off, or closed with a status) rather than its
// connection failing, whether its close is all out (or given up), whether
// bytes of it wait for room, and when the grace time is over.
struct Ending {
    bool ended = false;
    bool cut = false;
    bool over = false;
    bool waiting = false;
    net::Deadline by = net::kNoDeadline;
};
Ending ending(ws_client* c);
// The grace time is over: the connection ends now.
void give_up(ws_client* c);

// Sends the client's close frame when the stream is at a frame boundary
// (without a status code, as the relay's close frames always were); nothing
// when it is not, or the client's stream has ended otherwise.
void send_close(ws_client* c);

}  // namespace relay::fanout
