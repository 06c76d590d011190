// The relay's upgrade request path on arbitrary bytes: parsing and checking
// the request, computing the key answer and sending the response or the
// refusal, then closing the client.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/Handshake.h"
#include "bridge/Websocket.h"

namespace {

// The relay never collects a longer request.
constexpr size_t kMaxRequest = 16384;

// Every refusal prints its console block: keep the fuzzer's output readable.
void silence_console() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxRequest) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    // The record owns its text and address, as the service thread's would.
    char* const text = static_cast<char*>(std::calloc(size + 1, 1));
    if (text == nullptr) std::abort();
    std::memcpy(text, data, size);
    ws_client* const client = websocket_client_new(pair[0], strdup("127.0.0.1"), 8082, size % 2);
    client->string = text;
    client->headers = websocket_header_new();
    // A refusal answers and closes the client itself.
    if (parseHeaders(client->string, client, client->port) == 0 && sendHandshake(client) == 0) {
        websocket_close(client);
    }
    close(pair[1]);
    return 0;
}
