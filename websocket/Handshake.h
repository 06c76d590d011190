// Opening handshake over bytes: reading the upgrade request, checking it,
// the key answers and the response. Nothing here touches a socket or the
// console, and nothing here knows the client: the service thread receives,
// applies the host rule (admission.h) and answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "websocket/Errors.h"
#include "websocket/records.h"

namespace relay {

// Upper bound on a request: a real upgrade request is well under 1 KiB, and
// without a bound a client could make the relay keep ever more of it.
inline constexpr size_t kMaxRequest = 16384;

// What one call of the request parser found.
enum class RequestEvent : uint8_t {
    kNeedMore,  // every byte was taken; the request goes on in later bytes
    kRequest,   // the request is whole and its lines are in the record
    kRefused,   // the request is refused: `refusal` says why
};

struct RequestResult {
    RequestEvent event;
    size_t consumed;                   // bytes taken from the input; the rest follow the request
    const Refusal* refusal = nullptr;  // of kRefused
};

// Reads the upgrade request from `len` bytes, going on from where the
// record's last call stopped. The request ends at its first empty line or,
// for a hybi-00 request, eight key bytes after it. `ended` says that no more
// will come: a request still before its empty line is then refused, and a
// hybi-00 request whose key bytes have not all come has none. Once whole, the
// request line and the header lines are in the record; a request line that
// is none refuses it.
RequestResult parseHeaders(ws_header* h, const char* bytes, size_t len, bool ended);

// Decides the version of a whole request, checks that it has the headers
// the version needs and answers its key; null when it may be answered.
const Refusal* validateRequest(ws_header* h);

// hybi-00 key number of one key value, 0 when invalid.
uint32_t generateKey(const char* key, int length);
uint32_t isIntergralMultiple(uint32_t x, int y);
// The 16-byte hybi-00 challenge from the two key numbers and key3.
void concate(uint32_t key1, uint32_t key2, const char* key3, char* result);

// The status-101 response of the request's version, with its key answer.
std::string handshakeResponse(const ws_header* h);

}  // namespace relay
