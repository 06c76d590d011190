// A connected local socket pair for tests that play the remote side of code
// reading or writing a socket.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace board_test {

// `end` is for the code under test, `peer` for the test; the pair closes
// what it still holds. A failed socketpair fails the test.
struct SocketPair {
    int end = -1;
    int peer = -1;

    explicit SocketPair(int type = SOCK_STREAM);
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Hands `end` to an owner that closes it (a client record, say).
    int release_end();

    // Writes all of `bytes` on the peer's side; fails the test otherwise.
    void send(std::string_view bytes) const;

    // What is waiting on the code's side now, without waiting for more.
    std::string rest() const;
};

}  // namespace board_test
