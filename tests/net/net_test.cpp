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
    const net::Listener first = net::open_listener("127.0.0.1", 0);
    ASSERT_GE(first.fd, 0) << first.failure;
    EXPECT_EQ(first.failure, "");
    const net::Listener second = net::open_listener("127.0.0.1", port_of(first.fd));
    EXPECT_EQ(second.fd, -1);
    EXPECT_EQ(second.failure, "Couldn't bind listening socket.");
    close(first.fd);
}

// Only literals are addresses: a name would need a lookup at start-up, and
// a text that only begins like an address must not pass for it.
TEST(Listener, AnythingButAnAddressLiteralIsRefusedByName) {
    for (const char* text : {"", "localhost", "127.1", "1.2.3.4 ", "256.0.0.1", "::1%lo", "[::1]",
                             "0.0.0.0:80", "1:2:3:4:5:6:7:8:9"}) {
        const net::Listener listener = net::open_listener(text, 0);
        EXPECT_EQ(listener.fd, -1) << text;
        EXPECT_EQ(listener.failure, "Listen address '" + std::string(text) +
                                        "' is neither an IPv4 nor an IPv6 address.");
    }
    // Longer than any address: refused without reading past the text.
    const std::string overlong(100, '1');
    EXPECT_EQ(net::open_listener(overlong, 0).fd, -1);
}

}  // namespace
