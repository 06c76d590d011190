#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/accept_failure.h"
#include "net/listener.h"

namespace {

struct ErrorCase {
    int err;
    bool transient;
    bool exhausted;
};

// Every error accept may fail with that a server rides out, and some that
// mean the listening socket itself is broken.
const ErrorCase kErrors[] = {
    {ECONNABORTED, true, false}, {EINTR, true, false},       {EPROTO, true, false},
    {EPERM, true, false},        {ENETDOWN, true, false},    {ENOPROTOOPT, true, false},
    {EHOSTDOWN, true, false},    {ENONET, true, false},      {EHOSTUNREACH, true, false},
    {EOPNOTSUPP, true, false},   {ENETUNREACH, true, false}, {ETIMEDOUT, true, false},
    {EMFILE, true, true},        {ENFILE, true, true},       {ENOBUFS, true, true},
    {ENOMEM, true, true},        {EBADF, false, false},      {EINVAL, false, false},
    {ENOTSOCK, false, false},    {EFAULT, false, false},
};

std::vector<int> reported;
void record(int err) { reported.push_back(err); }

TEST(AcceptFailure, TransientErrorsAreReportedAndTheOthersAreLeftToTheServer) {
    for (const ErrorCase& c : kErrors) {
        reported.clear();
        EXPECT_EQ(net::accept_failure_is_transient(c.err), c.transient) << std::strerror(c.err);
        EXPECT_EQ(net::resources_exhausted(c.err), c.exhausted) << std::strerror(c.err);
        EXPECT_EQ(net::ride_out_accept_failure(c.err, record), c.transient) << std::strerror(c.err);
        EXPECT_EQ(reported, c.transient ? std::vector<int>{c.err} : std::vector<int>{})
            << std::strerror(c.err);
    }
}

uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

TEST(Listener, ListensAndNamesTheStepThatFails) {
    const base::Result<net::Listener> first = net::open_listener("127.0.0.1", 0);
    ASSERT_TRUE(first) << first.failure().words;
    EXPECT_GE(first->fd(), 0);
    const base::Result<net::Listener> second =
        net::open_listener("127.0.0.1", port_of(first->fd()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.failure().words, "Couldn't bind listening socket.");
    EXPECT_EQ(second.failure().error, EADDRINUSE);
}

// Only literals are addresses: a name would need a lookup at start-up, and
// a text that only begins like an address must not pass for it.
TEST(Listener, AnythingButAnAddressLiteralIsRefusedByName) {
    for (const char* text : {"", "localhost", "127.1", "1.2.3.4 ", "256.0.0.1", "::1%lo", "[::1]",
                             "0.0.0.0:80", "1:2:3:4:5:6:7:8:9"}) {
        const base::Result<net::Listener> listener = net::open_listener(text, 0);
        ASSERT_FALSE(listener) << text;
        EXPECT_EQ(listener.failure().words, "Listen address '" + std::string(text) +
                                                "' is neither an IPv4 nor an IPv6 address.");
        EXPECT_EQ(listener.failure().error, 0);
    }
    // Longer than any address: refused without reading past the text.
    const std::string overlong(100, '1');
    EXPECT_FALSE(net::open_listener(overlong, 0));
}

// The cause line both servers add under the step that failed: the port,
// the address, the system's reason and the usual fix with each program's
// own option. Here too the cases a process test run as root cannot reach.
TEST(ListenFailureCause, NamesThePortTheReasonAndTheUsualFix) {
    const net::ListenFixes paneld{
        .port_option = "--port", .program = "paneld", .program_file = "/usr/sbin/paneld"};
    const net::ListenFixes relay{.port_option = "-s", .program = "ttyrelay", .program_file = {}};
    const std::string setcap =
        ": run as root or give paneld the capability: sudo setcap cap_net_bind_service=+ep "
        "/usr/sbin/paneld";
    const struct {
        int error;
        const char* address;
        uint16_t port;
        const net::ListenFixes& fixes;
        std::string cause;
    } cases[] = {
        {EADDRINUSE, "0.0.0.0", 80, paneld,
         "port 80 on 0.0.0.0: Address already in use: another program listens on port 80 (ss "
         "-ltnp names it): stop it or choose another port with --port"},
        {EADDRINUSE, "::", 8082, relay,
         "port 8082 on ::: Address already in use: another program listens on port 8082 (ss "
         "-ltnp names it): stop it or choose another port with -s"},
        {EACCES, "0.0.0.0", 80, paneld, "port 80 on 0.0.0.0: Permission denied" + setcap},
        {EACCES, "::", 1023, paneld, "port 1023 on ::: Permission denied" + setcap},
        {EPERM, "0.0.0.0", 443, paneld, "port 443 on 0.0.0.0: Operation not permitted" + setcap},
        // No capability opens a port that needs none, nor helps a program
        // that has no file to give it to.
        {EACCES, "0.0.0.0", 1024, paneld, "port 1024 on 0.0.0.0: Permission denied"},
        {EACCES, "0.0.0.0", 80, relay, "port 80 on 0.0.0.0: Permission denied"},
        {EADDRNOTAVAIL, "192.0.2.7", 8080, paneld,
         "port 8080 on 192.0.2.7: Cannot assign requested address: 192.0.2.7 is no address of "
         "this machine: choose another with --listen"},
        {EMFILE, "0.0.0.0", 80, paneld, "port 80 on 0.0.0.0: Too many open files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::listen_failure_cause(c.error, c.address, c.port, c.fixes), c.cause);
    }
}

}  // namespace
