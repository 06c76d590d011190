// The listening socket both servers open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace net {

// What a server listens on unless told otherwise: every local IPv4 address.
inline constexpr std::string_view kEveryIPv4Address = "0.0.0.0";

// A listening socket, or why there is none.
struct Listener {
    int fd = -1;
    std::string failure;  // the step that failed, as the servers say it
    int error = 0;        // the system's reason for it (errno); 0 for an address that is none
};

// Opens a TCP socket listening on `address`, an IPv4 or IPv6 literal, at
// `port`. On failure nothing stays open and `failure` names the step, or
// the address when it is none.
Listener open_listener(std::string_view address, uint16_t port);

}  // namespace net
