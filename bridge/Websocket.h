// The one shared client list, the client service thread, closing, and the
// sending side of the framing; also where the records are made and freed.
//
// The service thread calls down into the handshake (Handshake, Errors) and
// the frame reader (Communicate), and those call back up into this unit for
// what it owns: the handshake sends with websocket_send_bounded and closes
// with websocket_close, the frame reader makes its message record with
// websocket_message_new. That loop between the units is kept on purpose:
// the record, closing and sending operations belong to this unit together
// with the thread. The headers themselves form a tree (records.h below all).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "bridge/records.h"

// The process's one client list, created by websocket_init.
extern ws_list* websocket_list;

// Records.
ws_client* websocket_client_new(int sock, char* addr, int port, int hostallow);
void websocket_client_free(ws_client* n);
ws_header* websocket_header_new();
void websocket_header_free(ws_header* h);
ws_message* websocket_message_new();
void websocket_message_free(ws_message* m);

// List.
ws_list* websocket_list_new();
void websocket_list_free(ws_list* l);
void websocket_list_add(ws_list* l, ws_client* n);
int websocket_list_remove(ws_list* l, ws_client* r);
void websocket_init();
void websocket_cleanup();
int websocket_get_list_length();
// Sends `len` bytes of text (NUL bytes included) to every listed client.
int websocket_list_multicast_message(const char* message, size_t len);
// One text of a multicast of several.
struct websocket_text {
    const char* data;
    size_t len;
};
// Sends each text as a message of its own to every listed client, all of a
// client's frames in one send; -1 when no client was listed.
int websocket_list_multicast_texts(const websocket_text* texts, size_t count);

// Where clients' complete text messages go; without a sink (the default)
// they are read and dropped. Set before the first client is served.
using websocket_text_sink = bool (*)(const char* text, size_t len);
void websocket_set_text_sink(websocket_text_sink sink);

// Client service thread and closing.
void* websocket_service(void* client);
void websocket_close(ws_client* wsc);
void websocket_cleanup_client(void* args);

// Receiving with a time bound.
// A peer that has begun something (its upgrade request, a frame) must go on
// within this time: browsers send a request or frame at once and whole, so
// only a stalled or hostile peer waits longer, holding a thread and a
// descriptor. Between frames a client may stay silent for as long as it likes.
constexpr std::chrono::milliseconds kReceiveBudget{10000};
// The budget in force: kReceiveBudget, unless the program's entry lowers it
// (for tests) before any client is served.
extern std::chrono::milliseconds websocket_receive_budget;
// One recv of at most `len` bytes that waits at most `limit` for data;
// -1 with errno ETIMEDOUT when nothing came in time.
ssize_t websocket_receive_bounded(int socket_id, char* data, uint64_t len,
                                  std::chrono::milliseconds limit);

// Sending (frame writer).
// Sends all `len` bytes on a client socket within a bounded time, so that a
// client that stops reading cannot hold up the relay; false when the bytes
// could not all be sent (the caller then gives up on that client).
bool websocket_send_bounded(int socket_id, const char* data, uint64_t len);
int websocket_transmit(ws_client* n, ws_message* m);
int websocket_send(ws_client* wsc, const char* message, size_t len);
void websocket_closeframe(ws_client* n, ws_connection_close s);
// Answers a ping with a pong carrying its `len` payload bytes (at most a
// control frame's 125). It goes out under the list lock, so it never lands
// inside a multicast frame on the same socket; false when it could not be
// sent whole (the connection is then shut down).
bool websocket_send_pong(ws_client* n, const char* payload, uint64_t len);
