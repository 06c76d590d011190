// Reading what clients send (frame reader and hybi-00 reader) and encoding
// outgoing text frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bridge/records.h"

// The largest accepted payload of one message.
constexpr uint64_t MAXMESSAGE = 1048576;

// One receive of the frame reader takes at most this much. Every byte a
// message leaves for the next comes out of one such receive, so the caller's
// carry area has this size too.
constexpr uint64_t kFrameReceiveArea = 8192;

ws_connection_close communicate(ws_client* n, char* next, uint64_t next_len);
ws_connection_close parseMessage(char* buffer, uint64_t buffer_length, ws_client* n);
uint64_t getRemainingMessage(ws_client* n, uint64_t msg_length);
ws_connection_close getWholeMessage(char* buffer, uint64_t buffer_length, ws_client* n);

ws_connection_close encodeMessage(ws_message* m);

// The longest header of a frame the relay sends.
constexpr std::size_t TEXT_FRAME_HEADER_MAX = 10;
// Writes the header of an unmasked, final text frame carrying `len` bytes;
// returns its size.
std::size_t text_frame_header(uint64_t len, uint8_t* head);
uint64_t ntohl64(uint64_t value);
