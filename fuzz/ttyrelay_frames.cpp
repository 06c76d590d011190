// The relay's message readers on arbitrary bytes from a client: the first
// byte picks the protocol version, the rest is what the client sends. The
// messages are read one after another, carrying the bytes of a following
// frame as the service thread does, until one ends the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/Communicate.h"
#include "bridge/Websocket.h"

namespace {

// Within what a local socket buffer takes, so the bytes are all queued before
// the reader starts and nothing waits.
constexpr size_t kMaxInput = 65536;

constexpr ws_type kVersions[] = {RFC6455, HYBI10, HYBI07, HYBI00, HIXIE75};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The readers print their failures; pongs go out under the list lock.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    websocket_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    if (size > 1 &&
        send(pair[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1))
        std::abort();
    shutdown(pair[1], SHUT_WR);

    ws_client* const client = websocket_client_new(pair[0], strdup("127.0.0.1"), 8082, 0);
    client->headers = websocket_header_new();
    client->headers->type = kVersions[data[0] % (sizeof kVersions / sizeof kVersions[0])];
    char next[kFrameReceiveArea] = {};
    uint64_t next_len = 0;
    while (communicate(client, next, next_len) == CONTINUE) {
        ws_message* const m = client->message;
        next_len = m->next_len;
        if (next_len > sizeof next) std::abort();  // more than one receive can leave
        if (next_len > 0) std::memcpy(next, m->next, next_len);
        websocket_message_free(m);
        std::free(m);
        client->message = nullptr;
    }
    websocket_close(client);
    close(pair[1]);
    return 0;
}
