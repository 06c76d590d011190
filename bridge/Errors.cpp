#include "bridge/Errors.h"

#include <cstdio>
#include <cstring>

#include "bridge/Websocket.h"

void handshake_error(const char* message, const char* status, ws_client* n) {
    std::printf("\nClient experienced an error: \n\t%s\nShutting him down ...\n\n", message);
    std::fflush(stdout);
    if (n == nullptr) return;
    // Best effort: the client is closed whether or not it takes the status.
    websocket_send_bounded(n->socket_id, status, std::strlen(status));
    websocket_close(n);
}

void refuse(const Refusal& why, ws_client* n) { handshake_error(why.message, why.status, n); }
