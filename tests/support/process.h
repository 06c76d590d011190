// Helpers for tests that start the built programs and talk to them over
// loopback: spawning (through the cross-build emulator when there is one),
// reading their console with a deadline, and plain TCP clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace board_test {

using namespace std::chrono_literals;

// A started program with its standard output and standard error as pipes.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;  // everything read from out_fd so far
    std::string err;  // everything read from err_fd so far
};

// Value of an environment variable set by CTest; fails the test when absent.
std::string env_or_fail(const char* name);

// Starts argv[0] with the emulator words of BOARD_EMULATOR in front.
Child spawn(const std::vector<std::string>& argv);

// Reads both pipes until `needle` is in child.out (or child.err when
// from_stderr) or the deadline passes; returns whether it was found.
bool wait_for_output(Child& child, std::string_view needle, std::chrono::milliseconds limit = 10s,
                     bool from_stderr = false);

// Drains both pipes until the program has closed them or the limit passes.
void drain(Child& child, std::chrono::milliseconds limit = 5s);

// Waits for the child to end; returns its wait status, or -1 after sending
// SIGKILL when it did not end within the limit.
int wait_exit(Child& child, std::chrono::milliseconds limit = 10s);

// Ends a child that is still running (SIGKILL) and closes its pipes.
void kill_child(Child& child);

// Connects to `address` (an IPv4 or IPv6 literal of this host, 127.0.0.1
// unless told) at `port`, retrying until the limit; -1 on failure. With a
// limit of 0 it tries once.
int connect_loopback(int port, std::chrono::milliseconds limit = 5s,
                     const std::string& address = "127.0.0.1");

// Whether a server can listen on ::1 here; explains in `why` when not (a
// kernel without IPv6, or IPv6 turned off).
bool ipv6_loopback_usable(std::string& why);

// Has new IPv6 sockets of the calling process's network namespace serve
// IPv6 alone unless they ask otherwise, so that a server on :: that leaves
// IPv4 to the system's default is caught. Call it only inside a namespace
// of the test's own; false where it cannot be set.
bool default_to_ipv6_only_sockets();

// Sends all bytes; returns false on failure.
bool send_all(int fd, std::string_view bytes);

// Receives until `count` bytes have arrived, the peer closes or the limit
// passes; returns what arrived.
std::string recv_bytes(int fd, size_t count, std::chrono::milliseconds limit = 5s);

// Receives until the peer closes or the limit passes.
std::string recv_until_close(int fd, std::chrono::milliseconds limit = 5s);

// Moves the calling process into a network namespace of its own with the
// loopback interface up (the test must run as root). Returns false and
// explains in `why` when that is not possible.
bool enter_own_network_namespace(std::string& why);

}  // namespace board_test
