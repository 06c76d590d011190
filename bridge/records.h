// The records of one relay connection and the enums they carry: plain data
// that every part of the bridge reads, so it includes nothing of the bridge.
// Each record is made by one call and freed whole by one call (Websocket.h).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "bridge/console_protocol.h"
#include "net/address.h"
#include "net/connection.h"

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
// CONSOLE is the console protocol (console_protocol.h), which changes what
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

// The parsed opening-handshake request. Text fields point into the client's
// request text, except accept, resourcename and protocol_string, which the
// record owns.
typedef struct ws_header {
    char* host;
    char* connection;
    char* key;
    char* key1;
    char* key2;
    char* key3;
    char* origin;
    char* upgrade;
    char* get;
    char* accept;
    char* extension;
    char* resourcename;
    char* protocol_string;
    char* authorization;  // the Authorization value, for signing in
    char* cookie;         // the Cookie value: the panel's session
    int32_t version;
    int32_t host_len;
    int32_t protocol_len;
    int32_t origin_len;
    int32_t upgrade_len;
    int32_t accept_len;
    int32_t extension_len;
    int32_t get_len;
    int32_t resourcename_len;
    int32_t authorization_len;
    int32_t cookie_len;
    ws_type type;
    ws_protocol protocol;
    console_protocol::Offer offer;  // what the protocol header lines offered
} ws_header;

// The longest payload of a control frame (ping, pong, close).
inline constexpr uint8_t kControlPayloadMax = 125;
// The header of a control frame the relay sends: byte 0 and the length.
inline constexpr uint8_t kControlHeader = 2;
// The longest frame header: two lead bytes, a 64-bit length, the mask.
inline constexpr uint8_t kFrameHeaderMax = 14;

struct MessageBudget;

// One message being read, and the reader's place in the bytes: everything
// the readers need between two calls, so that they read any split of the
// same bytes alike. All-zero bytes are a reader at the start of a message
// that keeps its text, with no budget.
typedef struct ws_message {
    uint8_t opcode;   // byte 0 of the message's first frame
    uint8_t mask[4];  // the current frame's masking key
    uint64_t len;     // payload bytes of the message so far
    uint64_t next_len;
    char* msg;                      // the text so far, NUL-terminated once whole; owned
    char* next;                     // bytes received after the message, for the next one; owned
    uint64_t room;                  // bytes allocated at msg
    uint64_t announced;             // payload bytes the message's frames have announced
    uint64_t frame_left;            // payload bytes of the current frame still to come
    uint64_t frame_done;            // payload bytes of the current frame already read
    uint8_t head[kFrameHeaderMax];  // the current frame's header as it arrives
    uint8_t head_have;              // its bytes so far
    bool in_payload;                // the header is whole; its payload is read
    bool in_text;                   // hybi-00: inside a text, after its start byte
    bool discard;                   // the text is checked as it comes, never kept
    bool binary;                    // a binary message is read like a text, not refused
    MessageBudget* budget;          // what `msg` draws on, when it is shared
    uint8_t control_len;            // payload bytes of a ping or pong being read
    // The pong that answers a ping, built as the ping is read.
    char control[kControlHeader + kControlPayloadMax];
} ws_message;

// One text of a multicast: a packet from the device.
struct websocket_text {
    const char* data;
    size_t len;
};

// What a listed client is being sent: its place in the stream of its
// version's encoding, and what must go before the stream or between its
// frames. `lock` guards the rest and is held only across sends that never
// wait, so any thread may push a client's bytes out (fanout.h).
struct ws_sending {
    std::mutex lock;
    uint64_t sent = 0;     // bytes of the stream this client has been sent
    uint64_t run_end = 0;  // where the run of frames being sent ends: a frame boundary
    std::string before;    // the upgrade response and the replayed history
    std::string control;   // pongs, sent at the next frame boundary
    bool cut = false;      // cut off or failed: nothing more is sent
    // Bytes wait for room in the socket: the client's own thread then waits
    // for room too, and pushes them. `wake` tells it when waiting begins.
    std::atomic<bool> waiting{false};
    int wake = -1;  // an eventfd, owned
    // Threads pushing this client's bytes; guarded by the list lock, and a
    // client leaves the list only once it is 0.
    int32_t pins = 0;

    ws_sending() = default;
    ~ws_sending() {
        if (wake >= 0) close(wake);
    }
    ws_sending(const ws_sending&) = delete;
    ws_sending& operator=(const ws_sending&) = delete;
};

// One client connection; owns its connection, texts, header and message.
typedef struct ws_client_n {
    int32_t hostallow = 0;
    int32_t port = 0;               // the relay's listening port
    int32_t peer_port = 0;          // the client's own, for the console
    net::PeerAddress peer_address;  // what the per-address cap counts and -h local checks
    net::AddressText client_ip{};   // the same, for the console
    net::Connection conn;
    char* string = nullptr;  // the upgrade request as collected, NUL-terminated
    pthread_t thread_id{};
    ws_header* headers = nullptr;
    ws_message* message = nullptr;
    ws_sending sending;
    struct ws_client_n* next = nullptr;
} ws_client;

// The clients that completed the handshake; `lock` guards every field, the
// `next` links and `sending.pins` of the listed clients; `unpinned` is
// signalled when a client's pins drop to 0.
typedef struct ws_list {
    int32_t len;
    ws_client* first;
    ws_client* last;
    pthread_mutex_t lock;
    pthread_cond_t unpinned;
} ws_list;
