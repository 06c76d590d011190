#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/connection.h"
#include "socket_pair.h"

namespace {

using namespace std::chrono_literals;
using net::Io;

TEST(Connection, ReceiveSaysWhetherBytesCameTheTimeRanOutOrThePeerEnded) {
    board_test::SocketPair pair;
    net::Connection conn(pair.release_end());
    char area[16];

    pair.send("abc");
    const net::Received got = conn.receive(area, net::deadline_in(1000ms));
    EXPECT_EQ(got.status, Io::kDone);
    EXPECT_EQ(std::string(area, got.count), "abc");

    const auto start = net::Clock::now();
    EXPECT_EQ(conn.receive(area, net::deadline_in(50ms)).status, Io::kTimedOut);
    EXPECT_GE(net::Clock::now() - start, 50ms);

    shutdown(pair.peer, SHUT_WR);
    EXPECT_EQ(conn.receive(area, net::kNoDeadline).status, Io::kEnded);
}

TEST(Connection, ASendThatThePeerDoesNotTakeGivesUpAtTheDeadline) {
    board_test::SocketPair pair;
    net::Connection conn(pair.release_end());
    const std::vector<char> big(8 << 20, 'x');  // far beyond both socket buffers
    const auto start = net::Clock::now();
    EXPECT_FALSE(conn.send(big, net::deadline_in(100ms)));
    EXPECT_GE(net::Clock::now() - start, 100ms);
    EXPECT_TRUE(conn.send(std::span<const char>(big.data(), 0), net::deadline_in(0ms)));
}

TEST(Connection, ClosesItsSocketOnceAndAMovedFromOneNotAtAll) {
    board_test::SocketPair pair;
    const int fd = pair.release_end();
    {
        net::Connection first(fd);
        net::Connection second(std::move(first));
        EXPECT_EQ(first.fd(), -1);
        EXPECT_EQ(second.fd(), fd);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// A file goes out whole to a peer that reads it, and the copy gives up
// once a peer that reads nothing has taken nothing for the progress time.
TEST(Connection, SendsAFileWholeOrGivesUpWhenThePeerTakesNothing) {
    char name[] = "/tmp/connection_test_XXXXXX";
    const int file = mkstemp(name);
    ASSERT_GE(file, 0);
    unlink(name);
    const std::string content(4 << 20, 'f');  // beyond both socket buffers
    ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));

    for (const bool reading : {true, false}) {
        board_test::SocketPair pair;
        net::Connection conn(pair.release_end());
        ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
        std::string got;
        std::thread peer([&] {
            char buffer[65536];
            while (reading && got.size() < content.size()) {
                const ssize_t n = recv(pair.peer, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                got.append(buffer, static_cast<size_t>(n));
            }
        });
        EXPECT_EQ(conn.send_file(file, 100ms), reading ? Io::kDone : Io::kTimedOut);
        conn.shutdown();
        peer.join();
        if (reading) {
            EXPECT_TRUE(got == content) << got.size() << " of " << content.size();
        }
    }
    close(file);
}

TEST(WriteUntil, CountsWhatWentOutBeforeTheDeadline) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const std::vector<char> big(1 << 20, 'y');  // more than the pipe holds
    const size_t written = net::write_until(fds[1], big, net::deadline_in(50ms), ::write);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
