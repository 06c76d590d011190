#include "net/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "net/address.h"

namespace net {

namespace {

// Connections the kernel may queue while a server hands the last one on.
constexpr int kListenBacklog = 1024;

// Ports below this one need root or the capability to bind.
constexpr uint16_t kFirstUnprivilegedPort = 1024;

base::Failure fail(const char* step) { return {errno, step}; }

}  // namespace

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

base::Result<Listener> open_listener(std::string_view address, uint16_t port) {
    const std::optional<sockaddr_storage> at = socket_address_of(address, port);
    if (!at) {
        return base::Failure{0, "Listen address '" + std::string(address) +
                                    "' is neither an IPv4 nor an IPv6 address."};
    }
    Listener listener(socket(at->ss_family, SOCK_STREAM, 0));
    const int fd = listener.fd();
    if (fd < 0) return fail("Couldn't create listening socket.");
    // Connections closed by the server linger in TIME_WAIT; without this a
    // restarted server could not bind its port for a minute.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        return fail("Couldn't set listening socket options.");
    }
    if (at->ss_family == AF_INET6) {
        // `::` then serves IPv4 peers too, as mapped addresses, whatever the
        // system's default. A system that refuses keeps IPv6 alone, which
        // is still what was asked for, so a failure is let pass.
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const socklen_t size = at->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&*at), size) < 0) {
        return fail("Couldn't bind listening socket.");
    }
    if (listen(fd, kListenBacklog) < 0) return fail("Call to listen failed.");
    return listener;
}

bool accept_with_data_only(int listener, std::chrono::seconds wait) {
    const int seconds = static_cast<int>(wait.count());
    return setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

std::string listen_failure_cause(int error, std::string_view address, uint16_t port,
                                 const ListenFixes& fixes) {
    const std::string number = std::to_string(port);
    const std::string reason =
        "port " + number + " on " + std::string(address) + ": " + std::strerror(error);
    switch (error) {
        case EADDRINUSE:
            return reason + ": another program listens on port " + number +
                   " (ss -ltnp names it): stop it or choose another port with " +
                   std::string(fixes.port_option);
        case EACCES:
        case EPERM:
            if (port >= kFirstUnprivilegedPort || fixes.program_file.empty()) return reason;
            return reason + ": run as root or give " + std::string(fixes.program) +
                   " the capability: sudo setcap cap_net_bind_service=+ep " +
                   std::string(fixes.program_file);
        case EADDRNOTAVAIL:
            return reason + ": " + std::string(address) +
                   " is no address of this machine: choose another with --listen";
        default:
            return reason;
    }
}

}  // namespace net
