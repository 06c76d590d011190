// Opening handshake over bytes: request parsing and validation, key
// answers, the response. Nothing here sends: the service thread does.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/Errors.h"
#include "bridge/client.h"

// Fills n->headers from the request text (terminating its lines in place)
// and checks it against the client's address; null when it is accepted,
// else why it is refused.
const Refusal* parseHeaders(char* string, ws_client* n, int port);

// A new zero-filled block of `length` bytes holding the first `length`
// bytes at `token`; NULL when memory is short.
char* getMemory(const char* token, int length);

// hybi-00 key number of one key value, 0 when invalid.
uint32_t generateKey(const char* key, int length);
uint32_t isIntergralMultiple(uint32_t x, int y);
// The 16-byte hybi-00 challenge from the two key numbers and key3.
void concate(uint32_t key1, uint32_t key2, const char* key3, char* result);

// The status-101 response of the request's version, with its key answer.
std::string handshakeResponse(const ws_header* h);
