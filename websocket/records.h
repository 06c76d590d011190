// The records that the relay's byte parsers fill and the rest of the bridge
// reads: a client's parsed request, a message being read, a packet going
// out, and the enums they carry. Plain data that owns its memory; nothing
// here knows a socket or a lock (the client and the list, which hold those,
// are in client.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "websocket/subprotocol.h"

namespace relay {

// Protocol version of a client.
enum ws_type {
    UNKNOWN = 0,
    RFC6455 = 1,
    HYBI10 = 2,
    HYBI07 = 3,
    HYBI00 = 4,
    HIXIE75 = 5,
    HTTP = 6
};

// Subprotocol chosen in the handshake. CHAT and ECHOS are only echoed back;
// CONSOLE is the console protocol (subprotocol.h), which changes what
// the client is sent and what its messages mean.
enum ws_protocol { NONE = 0, CHAT = 1, ECHOS = 2, CONSOLE = 3 };

// Result of reading a message, and close status; anything but CONTINUE ends
// the connection.
enum ws_connection_close {
    CONTINUE = 0,
    CLOSE_NORMAL = 1000,
    CLOSE_SHUTDOWN = 1001,
    CLOSE_PROTOCOL = 1002,
    CLOSE_TYPE = 1003,
    CLOSE_UTF8 = 1007,
    CLOSE_POLICY = 1008,
    CLOSE_BIG = 1009,
    CLOSE_UNEXPECTED = 1011,
};

// The upgrade request being read: the parser's place in its bytes and, once
// it is whole, what it says. The record owns the request's bytes; a header
// value is a view into them, from after its prefix to the end of its line,
// and absent when the request had no such line. Views stay valid for the
// record's life, so it is neither copied nor moved.
struct ws_header {
    // The parser's place (Handshake.h).
    std::string text;       // the request's bytes as they came, up to its end
    size_t rest = 0;        // where the bytes after the empty line begin; 0 before it
    size_t header_end = 0;  // where the empty line begins

    std::optional<std::string_view> get;  // the request line
    std::optional<std::string_view> host;
    std::optional<std::string_view> connection;
    std::optional<std::string_view> key;
    std::optional<std::string_view> key1;
    std::optional<std::string_view> key2;
    std::optional<std::string_view> key3;  // the bytes after the empty line, hybi-00 only
    std::optional<std::string_view> origin;
    std::optional<std::string_view> upgrade;
    std::optional<std::string_view> extension;
    std::optional<std::string_view> authorization;  // for signing in
    std::optional<std::string_view> cookie;         // the panel's session
    std::string accept;                // the key answer: text, or hybi-00's 16 raw bytes
    std::string resourcename;          // the resource asked for, its query included
    std::string_view protocol_string;  // the subprotocol echoed; none when none was chosen
    int32_t version = 0;
    ws_type type = UNKNOWN;
    ws_protocol protocol = NONE;
    subprotocol::Offer offer;  // what the protocol header lines offered

    ws_header() = default;
    ws_header(const ws_header&) = delete;
    ws_header& operator=(const ws_header&) = delete;
};

// The longest payload of a control frame (ping, pong, close).
inline constexpr uint8_t kControlPayloadMax = 125;
// The header of a control frame the relay sends: byte 0 and the length.
inline constexpr uint8_t kControlHeader = 2;
// The longest frame header: two lead bytes, a 64-bit length, the mask.
inline constexpr uint8_t kFrameHeaderMax = 14;

// Memory that the texts being received by many clients draw on together;
// a text that would take it past `limit`, or take what its peer's address
// holds past `address_limit`, ends its connection (1009).
struct MessageBudget {
    std::atomic<uint64_t> used{0};
    uint64_t limit = 0;
    uint64_t address_limit = 0;
};

// One message being read, and the reader's place in the bytes: everything
// the readers need between two calls, so that they read any split of the
// same bytes alike. A new record is a reader at the start of a message that
// keeps its text, with no budget; what its text drew on the budget goes
// back when it goes.
struct ws_message {
    uint8_t opcode = 0;               // byte 0 of the message's first frame
    uint8_t mask[4]{};                // the current frame's masking key
    uint64_t len = 0;                 // payload bytes of the message so far
    std::unique_ptr<char[]> msg;      // the text so far, NUL-terminated once whole
    std::string next;                 // bytes received after the message, for the next one
    uint64_t room = 0;                // bytes allocated at msg
    uint64_t announced = 0;           // payload bytes the message's frames have announced
    uint64_t frame_left = 0;          // payload bytes of the current frame still to come
    uint64_t frame_done = 0;          // payload bytes of the current frame already read
    uint8_t head[kFrameHeaderMax]{};  // the current frame's header as it arrives
    uint8_t head_have = 0;            // its bytes so far
    bool in_payload = false;          // the header is whole; its payload is read
    bool in_text = false;             // hybi-00: inside a text, after its start byte
    bool discard = false;             // the text is checked as it comes, never kept
    bool binary = false;              // a binary message is read like a text, not refused
    MessageBudget* budget = nullptr;  // what `msg` draws on, when it is shared
    // What the texts of the sender's address hold of the budget, when its
    // share is counted.
    std::shared_ptr<std::atomic<uint64_t>> address_share;
    uint8_t control_len = 0;  // payload bytes of a ping or pong being read
    // The pong that answers a ping, built as the ping is read.
    char control[kControlHeader + kControlPayloadMax]{};

    ws_message() = default;
    ~ws_message() {
        if (budget != nullptr) budget->used.fetch_sub(room);
        if (address_share != nullptr) address_share->fetch_sub(room);
    }
    ws_message(const ws_message&) = delete;
    ws_message& operator=(const ws_message&) = delete;
};

// One text of a multicast: a packet from the device.
struct websocket_text {
    const char* data;
    size_t len;
};

}  // namespace relay
