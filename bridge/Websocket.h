// The records' lifecycle, the one shared client list, and the client's
// service thread: the edge of the relay where a client's bytes are received
// and sent. The thread hands what it receives to the byte parsers
// (Handshake, Communicate) and acts on what they say: it answers, refuses,
// lists, reports and closes. Nothing below this unit touches a socket.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "bridge/client.h"
#include "bridge/console_protocol.h"
#include "websocket/Errors.h"

namespace relay {

// The process's one client list, created by websocket_init.
extern ws_list* websocket_list;

// A client record, null when memory is short. It owns `sock` from then on,
// and knows its peer by `peer`; websocket_close frees it whole.
ws_client* websocket_client_new(int sock, const sockaddr_storage& peer, int port, int hostallow);

// List.
ws_list* websocket_list_new();
// Appends to a list whose lock the caller holds.
void websocket_list_append_locked(ws_list* l, ws_client* n);
// 1 when `r` was listed and is now taken out, 0 otherwise.
int websocket_list_remove(ws_list* l, ws_client* r);
void websocket_init();
void websocket_cleanup();
int websocket_get_list_length();
// Waits, without a bound, until a client is listed (at once when one is):
// the serial reader's wait for its audience.
void websocket_wait_for_client();
// Hands each text as a message of its own to every listed client's stream
// (and to console clients the device's `raw` bytes of the same packets) and
// pushes out what each client's socket takes now, never waiting for one; -1
// when no client was listed.
int websocket_list_multicast_texts(const websocket_text* texts, const websocket_text* raw,
                                   size_t count);
// Tells console clients the port's new state, in their stream, and keeps it
// for those that join later. Called by the serial reader only.
void websocket_port_changed(console_protocol::PortState state);

// Where clients' complete text messages go; without a sink (the default)
// they are read and dropped. A sink that refuses a text (false) ends its
// sender's connection with 1008. Set before the first client is served.
using websocket_text_sink = bool (*)(const char* text, size_t len);
void websocket_set_text_sink(websocket_text_sink sink);

// Where console clients' requests go, with -w; the sink carries a request
// out and says how it ended, and may wait for that (the client's thread
// holds nothing meanwhile). Without a sink every request is refused. Set
// before the first client is served.
using websocket_request_sink = base::Result<base::Done> (*)(const serial::Request&);
void websocket_set_request_sink(websocket_request_sink sink);

// Sends the device's packets as binary messages of their raw bytes, and
// hands clients' binary messages to the sink as it does their texts; hybi-00
// and hixie-75 clients, which have no binary frames, are refused. Set before
// the first client is served.
void websocket_send_binary();

// --writers one: a console client takes the keyboard to write, and loses it
// after `idle` without writing; every other client's writes are refused.
// Without it (the default) every client may write. Set before the first
// client is served.
void websocket_set_writers(bool one, std::chrono::seconds idle);

// How often the watch looks at the keyboard's idle time and the password
// file: a removed user's connection ends within about this.
constexpr std::chrono::seconds kWatchInterval{1};
// The watch's thread (started by the entry with --writers one or a password
// file): once each kWatchInterval, frees the keyboard of an idle holder, and
// when the password file changed, closes (1008) the connections of users
// it no longer lists or whose line changed, and makes those it now says
// watch watchers. Never returns.
void* websocket_watch(void* unused);

// The certificate new clients shake hands with; null (the default) keeps
// the relay plain. Set at start-up and again on SIGHUP: clients already
// connected keep the session they have.
void websocket_set_tls(std::shared_ptr<const net::TlsContext> context);

// Client service thread and closing.
void* websocket_service(void* client);
// Sends the client's close frame, shuts its connection down and frees the
// record with everything it owns: the client no longer exists afterwards.
void websocket_close(ws_client* wsc);
void websocket_cleanup_client(void* args);

// Turns a client away: the console block, the status line, the close. A
// reason without a message prints nothing; one without a status sends
// nothing. The client no longer exists afterwards.
void handshake_error(const char* message, const char* status, ws_client* n);
void refuse(const Refusal& why, ws_client* n);

// Reads one message of a listed client: receives, feeds the reader of its
// version, answers pings, and reports on the console what ended it. CONTINUE
// leaves the text in n->message (msg, len) and the bytes received after it
// in its `next`, where the following call starts.
ws_connection_close communicate(ws_client* n);

// Receiving with a time bound.
// A peer that has begun something (its upgrade request, a frame) must go on
// within this time: browsers send a request or frame at once and whole, so
// only a stalled or hostile peer waits longer, holding a thread and a
// descriptor. Between frames a client may stay silent for as long as it likes.
constexpr std::chrono::milliseconds kReceiveBudget{10000};
// The budget in force: kReceiveBudget, unless the program's entry lowers it
// (for tests) before any client is served.
extern std::chrono::milliseconds websocket_receive_budget;

// Sending. Longest the status line of a refusal may wait for a client to
// take it: the client is not listed, so it holds up only its own thread.
constexpr std::chrono::milliseconds kSendBudget{2000};
// Sends the close frame of the client's version where its stream is at a
// frame boundary; nothing for a client without a parsed request, a version
// without one, or a client that was cut off.
void websocket_closeframe(ws_client* n, ws_connection_close s);
// Queues the pong that the reader built to answer a ping, for the next
// frame boundary of the client's stream, and pushes it; false when the
// client was cut off.
bool websocket_send_pong(ws_client* n, std::string_view pong);

}  // namespace relay
