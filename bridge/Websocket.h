// Records of one relay connection, the one shared client list, the client
// service thread, and the sending side of the framing.
#pragma once

#include <pthread.h>

#include <cstdint>

// Protocol version of a client.
enum ws_type { UNKNOWN = 0, RFC6455 = 1, HYBI10 = 2, HYBI07 = 3, HYBI00 = 4, HIXIE75 = 5, HTTP = 6 };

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
int websocket_list_multicast_message(const char* message);

// Client service thread and closing.
void* websocket_service(void* client);
void websocket_close(ws_client* wsc);
void websocket_cleanup_client(void* args);

// Sending (frame writer).
// Sends all `len` bytes on a client socket within a bounded time, so that a
// client that stops reading cannot hold up the relay; false when the bytes
// could not all be sent (the caller then gives up on that client).
bool websocket_send_bounded(int socket_id, const char* data, uint64_t len);
int websocket_transmit(ws_client* n, ws_message* m);
int websocket_send(ws_client* wsc, const char* message);
void websocket_closeframe(ws_client* n, ws_connection_close s);
