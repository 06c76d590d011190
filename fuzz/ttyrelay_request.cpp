// The relay's upgrade request on arbitrary bytes: parsing and checking the
// request against the client's address, and the key answer and response of
// an accepted one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/Handshake.h"
#include "bridge/Websocket.h"
#include "net/address.h"

namespace {

// The relay never collects a longer request.
constexpr size_t kMaxRequest = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxRequest) return 0;
    // The record owns its text, as the service thread's would.
    char* const text = static_cast<char*>(std::malloc(size + 1));
    if (text == nullptr) std::abort();
    std::memcpy(text, data, size);
    text[size] = '\0';
    ws_client* const client =
        websocket_client_new(-1, net::socket_address_of("127.0.0.1", 0).value(), 8082, size % 2);
    client->string = text;
    client->headers = websocket_header_new();
    if (parseHeaders(client->string, client, client->port) == nullptr &&
        handshakeResponse(client->headers).empty())
        std::abort();  // every accepted request has a response
    websocket_client_free(client);
    return 0;
}
