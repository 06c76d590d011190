// The message framing over bytes: reading what clients send (frames, and
// hybi-00 texts) and framing what the relay sends. Nothing here touches a
// socket or the console: the readers consume the bytes they are given, keep
// their place in the message record and say what they found; the client's
// service thread (Websocket.cpp) receives, answers and reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/framing.h"
#include "websocket/records.h"
#include "websocket/versions.h"

namespace relay {

// The largest accepted payload of one message.
constexpr uint64_t MAXMESSAGE = 1048576;
// A hybi-00 text without its end byte is given up beyond this many bytes.
constexpr uint64_t kMaxHybi00Text = 1048575;

// What one call of a reader found.
enum class ReadEvent : uint8_t {
    kNeedMore,  // every byte was taken; the message goes on in later bytes
    kMessage,   // a whole text (or binary) message is in the record (msg, len, opcode)
    kPing,      // a ping: `reply` is the pong that answers it
    kPong,      // a pong: nothing to do
    kEnd,       // the connection ends with `status`
};

// Why a reader ended the connection, where the console should say so.
enum class ReadFault : uint8_t {
    kNone,
    kUnmasked,    // detail: byte 1 of the frame
    kTooBig,      // the message announced more than MAXMESSAGE
    kNoMemory,    // detail: which allocation, as the console numbers it
    kOverBudget,  // the messages of all clients would hold more than their budget
    kOverShare,   // those of the sender's address would hold more than its share
};

// The allocations whose failure is reported; each one's number is how the
// console names it.
enum class Allocation : uint8_t {
    MessageText = 2,   // the text of a frame being read
    FrameCarry = 3,    // bytes after a message in the same receive
    Hybi00Text = 4,    // the first part of a hybi-00 text
    Hybi00Growth = 5,  // a further part of a hybi-00 text
};

struct ReadResult {
    ReadEvent event;
    uint64_t consumed;  // bytes taken from the input; the rest begin what follows
    ws_connection_close status = CONTINUE;  // of kEnd
    ReadFault fault = ReadFault::kNone;
    uint8_t detail = 0;
    std::string_view reply{};  // of kPing: the whole pong frame, in the record
};

// Reads the frames of one message (hybi-07, hybi-10, RFC 6455) from `len`
// bytes, going on from where the record's last call stopped. Pings and pongs
// may come between the fragments of a message and are no part of it.
ReadResult parseMessage(ws_message* m, const char* bytes, uint64_t len);

// Reads one hybi-00 (and hixie-75) text, 0x00 text 0xFF, likewise. Bytes
// that begin with neither 0x00 nor 0xFF are dropped whole, as an empty
// message; 0xFF first is the close.
ReadResult getWholeMessage(ws_message* m, const char* bytes, uint64_t len);

// The reader of an encoding; kNone reads nothing and ends the connection.
ReadResult read_message_bytes(versions::Encoding encoding, ws_message* m, const char* bytes,
                              uint64_t len);

// True once a message's bytes have begun to arrive and more must follow:
// a header or payload is part-way, or a hybi-00 text has no end yet.
bool message_begun(const ws_message* m);
// True while a frame's payload is part-way.
bool message_in_payload(const ws_message* m);

// The longest header of a frame the relay sends.
constexpr std::size_t FRAME_HEADER_OUT_MAX = 10;
// Writes the header of an unmasked, final frame of `opcode` carrying `len`
// bytes; returns its size.
std::size_t frame_header(framing::Opcode opcode, uint64_t len, uint8_t* head);
uint64_t ntohl64(uint64_t value);

// Appends `payload` framed as a message of `encoding`: with `opcode` (text
// or binary) in frames, as a text in hybi-00's framing, which has no binary
// one; nothing for kNone.
void frame_message(versions::Encoding encoding, framing::Opcode opcode, std::string_view payload,
                   std::string& out);

}  // namespace relay
