#include "socket_pair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace board_test {

SocketPair::SocketPair(int type) {
    int ends[2];
    if (socketpair(AF_UNIX, type, 0, ends) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return;
    }
    end = ends[0];
    peer = ends[1];
}

SocketPair::~SocketPair() {
    if (end >= 0) close(end);
    if (peer >= 0) close(peer);
}

int SocketPair::release_end() {
    const int released = end;
    end = -1;
    return released;
}

void SocketPair::send(std::string_view bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

std::string SocketPair::rest() const {
    char buffer[4096];
    const ssize_t n = recv(end, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace board_test
