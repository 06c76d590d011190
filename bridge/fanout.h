// The relay's outgoing streams: every batch of packets is framed once per
// encoding into a ring of its own, and each listed client is sent the ring
// from its own place in it, by whichever thread gets to it first, with sends
// that never wait. So the serial reader never waits for a client, and a
// client that reads slowly or not at all only falls behind; once it is more
// than the lag behind, it is cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/client.h"
#include "bridge/framing.h"
#include "bridge/versions.h"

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

// ---- under the client list's lock

// Frames the packets, each a message of `opcode`, into the ring of every
// encoding in use, after the stream so far; and the device's `raw` bytes of
// the same packets, as binary messages, into the console protocol's.
void publish_locked(const websocket_text* texts, const websocket_text* raw, size_t count,
                    framing::Opcode opcode);
// Frames one event of the console protocol, a text message, into its ring.
void publish_event_locked(std::string_view event);

// A client joins the stream of its version at its current end, after the
// bytes of `before` (its upgrade response and the replayed history).
void join_locked(ws_client* c, std::string before);
// A client that leaves the list leaves its stream.
void leave_locked(const ws_client* c);

// ---- without the list lock, the client pinned or owned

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
// when the client was cut off, or its stream did not let the frame into the
// queue before the deadline.
bool send_control(ws_client* c, std::string_view frame, net::Deadline deadline);

// Sends nothing more to the client: a close frame with `status` where its
// stream is at a frame boundary, then the end of its connection.
void end_with(ws_client* c, uint16_t status);

// Sends the client's close frame when the stream is at a frame boundary
// (without a status code, as the relay's close frames always were); nothing
// when it is not, or the client was cut off.
void send_close(ws_client* c);

}  // namespace relay::fanout
