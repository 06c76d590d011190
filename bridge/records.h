// The records of one relay connection and the enums they carry: plain data
// that every part of the bridge reads, so it includes nothing of the bridge.
#pragma once

#include <pthread.h>

#include <cstdint>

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

// Subprotocol chosen in the handshake; echoed back, changes nothing else.
enum ws_protocol { NONE = 0, CHAT = 1, ECHOS = 2 };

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
    int32_t version;
    int32_t host_len;
    int32_t protocol_len;
    int32_t origin_len;
    int32_t upgrade_len;
    int32_t accept_len;
    int32_t extension_len;
    int32_t get_len;
    int32_t resourcename_len;
    ws_type type;
    ws_protocol protocol;
} ws_header;

// One message being read or written; owns its four buffers.
typedef struct ws_message {
    uint8_t opcode;
    uint8_t mask[4];
    uint64_t len;
    uint64_t enc_len;
    uint64_t next_len;
    char* msg;
    char* next;
    char* enc;
    char* hybi00;
} ws_message;

// One client connection; owns its socket, texts, header and message.
typedef struct ws_client_n {
    int32_t hostallow;
    int32_t tty;
    int32_t port;
    int32_t socket_id;
    char* client_ip;
    char* string;
    pthread_t thread_id;
    ws_header* headers;
    ws_message* message;
    struct ws_client_n* next;
} ws_client;

// The clients that completed the handshake; `lock` guards every field and
// the `next` links of the listed clients.
typedef struct ws_list {
    int32_t len;
    ws_client* first;
    ws_client* last;
    pthread_mutex_t lock;
} ws_list;
