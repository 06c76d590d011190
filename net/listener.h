// The listening socket both servers open, and the line that says why it
// could not be opened.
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

// What the usual fixes of a listener that cannot be opened name, which
// differs from server to server. Both take another address with --listen.
struct ListenFixes {
    std::string_view port_option;  // the option that picks another port: "-s", "--port"
    std::string_view program;      // the program as the fixes call it: "paneld"
    // The file the capability to bind a port below 1024 is given to; empty
    // for a program that refuses such ports itself.
    std::string_view program_file;
};

// The line naming why listening on `address` at `port` failed with the
// system's `error` (the Listener's), with the usual fix where there is one.
std::string listen_failure_cause(int error, std::string_view address, uint16_t port,
                                 const ListenFixes& fixes);

}  // namespace net
