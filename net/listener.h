// The listening socket both servers open.
#pragma once

#include <cstdint>

namespace net {

// A listening socket, or why there is none.
struct Listener {
    int fd = -1;
    const char* failure = nullptr;  // the step that failed, as the servers say it
};

// Opens an IPv4 TCP socket listening on every local address at `port`. On
// failure nothing stays open and `failure` names the step.
Listener open_listener(uint16_t port);

}  // namespace net
