// Opening handshake: request parsing and validation, key answers, responses.
#pragma once

#include <cstdint>

struct ws_client_n;
typedef struct ws_client_n ws_client;

// Fills n->headers from the request text; 0 on success, -1 after a refusal
// (the client has then been answered and closed and must not be touched).
int parseHeaders(char* string, ws_client* n, int port);

// A new zero-filled block of `length` bytes holding the first `length`
// bytes at `token`; NULL when memory is short.
char* getMemory(const char* token, int length);

// hybi-00 key number of one key value, 0 when invalid.
uint32_t generateKey(const char* key, int length);
uint32_t isIntergralMultiple(uint32_t x, int y);
// The 16-byte hybi-00 challenge from the two key numbers and key3.
void concate(uint32_t key1, uint32_t key2, const char* key3, char* result);

// Sends the status-101 response of the client's version; 0, or -1 after a
// refusal (client answered and closed).
int sendHandshake(ws_client* n);
