// The listening socket both servers open, and the line that says why it
// could not be opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace net {

// What a server listens on unless told otherwise: every local IPv4 address.
inline constexpr std::string_view kEveryIPv4Address = "0.0.0.0";

// A listening socket, closed when it goes unless a server takes it over.
class Listener {
public:
    explicit Listener(int fd) : fd_(fd) {}
    ~Listener();
    Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    // Hands the socket to the caller, who closes it from then on.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Opens a TCP socket listening on `address`, an IPv4 or IPv6 literal, at
// `port`. On failure nothing stays open; the failure's words name the step
// as the servers say it, or the address when it is none, and its error is
// the system's reason (0 for an address that is none).
base::Result<Listener> open_listener(std::string_view address, uint16_t port);

// Has the kernel hand a new connection to accept only once its first bytes
// have arrived, or, without them, only after about `wait` (TCP_DEFER_ACCEPT:
// Linux counts the wait in SYN-ACK retries, so it grows to the next of 1,
// 3, 7, 15 ... s). Until then a silent connection costs the server nothing.
// False when the system cannot.
bool accept_with_data_only(int listener, std::chrono::seconds wait);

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
// system's `error` (the failure's), with the usual fix where there is one.
std::string listen_failure_cause(int error, std::string_view address, uint16_t port,
                                 const ListenFixes& fixes);

}  // namespace net
