#include "net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

namespace {

// Connections the kernel may queue while a server hands the last one on.
constexpr int kListenBacklog = 1024;

Listener fail(int fd, const char* failure) {
    close(fd);
    return {-1, failure};
}

}  // namespace

Listener open_listener(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {-1, "Couldn't create listening socket."};
    // Connections closed by the server linger in TIME_WAIT; without this a
    // restarted server could not bind its port for a minute.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        return fail(fd, "Couldn't set listening socket options.");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        return fail(fd, "Couldn't bind listening socket.");
    }
    if (listen(fd, kListenBacklog) < 0) return fail(fd, "Call to listen failed.");
    return {fd, nullptr};
}

}  // namespace net
