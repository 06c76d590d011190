// The built relay as a process, for the process tests of several files:
// started on a pseudo-terminal inside a network namespace of its own (so
// every test may use the same ports), fed serial bytes through the
// terminal's master side and read over TCP by hand-written clients of each
// protocol version; and the password file and requests of a sign-in.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session.h"
#include "auth/users.h"
#include "process.h"
#include "pty_device.h"
#include "relay_client.h"

namespace relay_process {

using namespace std::chrono_literals;
using board_test::Child;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPort = 9000;
// Deadlines sized for the emulated ARM build and the sanitizer builds; the
// tests wait for events, never for fixed times.
constexpr milliseconds kStartLimit = 30s;
constexpr milliseconds kEventLimit = 20s;

// --------------------------------------------------------------- terminal

using relay_test::Pty;

inline size_t count_of(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Reads the relay's console for a while (the helper library pumps its pipes
// while it waits).
inline void pump(Child& relay, milliseconds limit) { board_test::drain(relay, limit); }

inline bool wait_for_count(Child& relay, std::string_view needle, size_t n,
                           milliseconds limit = kEventLimit) {
    const auto deadline = Clock::now() + limit;
    while (count_of(relay.out, needle) < n) {
        if (Clock::now() >= deadline) return false;
        pump(relay, 20ms);
    }
    return true;
}

// ---------------------------------------------------------------- clients

using relay_test::Frame;
using relay_test::handshake_request;
using relay_test::handshake_response;
using relay_test::parse_frame;
using relay_test::Version;
using relay_test::version_name;

struct WsClient {
    Version version = Version::Rfc6455;
    int fd = -1;
    std::string pending;  // received, not yet parsed
    bool ended = false;   // the relay closed the connection

    WsClient() = default;
    WsClient(const WsClient&) = delete;
    WsClient(WsClient&& o) noexcept
        : version(o.version), fd(o.fd), pending(std::move(o.pending)), ended(o.ended) {
        o.fd = -1;
    }
    ~WsClient() {
        if (fd >= 0) close(fd);
    }

    // Receives once, waiting at most until the deadline; false when nothing came.
    bool receive(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (ended || poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
        char buf[16384];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = true;
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
        return true;
    }

    std::optional<Frame> next_frame(milliseconds limit = kEventLimit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            Frame f;
            const ssize_t used = parse_frame(version, pending, f);
            if (used < 0) {
                ADD_FAILURE() << version_name(version) << " client got bytes that are no frame";
                return std::nullopt;
            }
            if (used > 0) {
                pending.erase(0, static_cast<size_t>(used));
                return f;
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }
};

// Marks the start of the data in tests with several clients: the test sends
// it until every client has received one, which proves them all listed.
constexpr std::string_view kSyncMarker = "\x01sync";

// The next text message that is not a marker, or "<none>".
inline std::string next_text(WsClient& c) {
    for (;;) {
        const auto f = c.next_frame();
        if (!f) return "<none>";
        if (f->close) return "<close>";
        if (f->text != kSyncMarker) return f->text;
    }
}

// Connects to the relay on `address`, from `source` when one is given (any
// 127.x.y.z is an address of this host's loopback).
inline int connect_to(const char* address, int port, int receive_buffer = 0,
                      const char* source = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the opening request and returns what came back: the whole response
// (for hybi-00 with its 16 answer bytes), or less when the relay closed.
inline std::string handshake(WsClient& c, int port) {
    EXPECT_TRUE(board_test::send_all(c.fd, handshake_request(c.version, port)));
    const size_t answer = c.version == Version::Hybi00 ? 16 : 0;
    const auto deadline = Clock::now() + kEventLimit;
    for (;;) {
        const size_t end = c.pending.find("\r\n\r\n");
        if (end != std::string::npos && c.pending.size() >= end + 4 + answer) break;
        if (!c.receive(deadline)) break;
    }
    const size_t end = c.pending.find("\r\n\r\n");
    const size_t take =
        end == std::string::npos ? c.pending.size() : std::min(c.pending.size(), end + 4 + answer);
    std::string response = c.pending.substr(0, take);
    c.pending.erase(0, take);
    return response;
}

inline WsClient open_client(Version v, int port = kPort, int receive_buffer = 0,
                            const char* source = nullptr) {
    WsClient c;
    c.version = v;
    c.fd = connect_to("127.0.0.1", port, receive_buffer, source);
    EXPECT_GE(c.fd, 0) << "connect: " << std::strerror(errno);
    if (c.fd >= 0) {
        EXPECT_EQ(handshake(c, port), handshake_response(v, port)) << version_name(v);
    }
    return c;
}

// ------------------------------------------------------------------ fixture

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!board_test::enter_own_network_namespace(why)) {
            GTEST_SKIP() << "the relay's process tests need a network namespace of their own: "
                         << why;
        }
        ASSERT_FALSE(pty_.slave.empty()) << "no pseudo-terminal";
    }

    // Ends every relay before the terminal closes, and fails on sanitizer
    // reports.
    void TearDown() override {
        for (Child& r : relays_) {
            if (r.pid > 0) kill(r.pid, SIGKILL);
            board_test::wait_exit(r, 10s);
            if (!crash_expected_) {
                EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            }
            board_test::kill_child(r);
        }
    }

    // Starts the relay; "{tty}" in an argument stands for the terminal.
    Child& start(std::vector<std::string> args) {
        for (auto& a : args) {
            if (a == "{tty}") a = pty_.link;
        }
        args.insert(args.begin(), board_test::env_or_fail("TTYRELAY_BIN"));
        relays_.push_back(board_test::spawn(args));
        EXPECT_GT(relays_.back().pid, 0);
        return relays_.back();
    }

    // Starts the relay on the terminal and waits until it serves.
    Child& start_serving(const std::string& host = "local", int port = kPort,
                         const std::string& baud = "115200") {
        return start_serving_with(
            {"-s", std::to_string(port), "-t", "{tty}", "-b", baud, "-h", host});
    }

    Child& start_serving_with(std::vector<std::string> args) {
        Child& r = start(std::move(args));
        EXPECT_TRUE(board_test::wait_for_output(r, "\r\nServer Ready\r\n", kStartLimit))
            << r.out << r.err;
        EXPECT_TRUE(board_test::wait_for_output(r, "TTY Service Ready\r\n", kStartLimit)) << r.out;
        return r;
    }

    // What the relay wrote to the device, read until `done` says so or the
    // limit passes.
    template <typename Done>
    std::string device_reads(Done done, milliseconds limit = kEventLimit) {
        std::string got;
        const auto deadline = Clock::now() + limit;
        char buf[4096];
        while (!done(got) && Clock::now() < deadline) {
            pollfd p{pty_.master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(pty_.master, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Sends the marker until every client has received it: from then on all
    // of them are listed and see the same packets.
    void sync_clients(std::vector<WsClient*> clients) {
        // A marker written before the relay has opened the port is dropped
        // with the rest of what the line held: rounds stay short, and the
        // next marker follows.
        constexpr int kRounds = 40;
        for (int round = 0; round < kRounds && !clients.empty(); ++round) {
            pty_.send(kSyncMarker);
            std::vector<WsClient*> waiting;
            for (WsClient* c : clients) {
                ASSERT_FALSE(c->fd < 0 || c->ended)
                    << version_name(c->version) << " client is not connected";
                const auto f = c->next_frame(2s);
                if (!f || f->text != kSyncMarker) waiting.push_back(c);
            }
            clients = waiting;
        }
        ASSERT_TRUE(clients.empty()) << clients.size() << " client(s) never listed";
    }

    Pty pty_;
    std::deque<Child> relays_;
    bool crash_expected_ = false;
};

// ------------------------------------------------------ who may connect

// The opening request of `v` with the page's origin `origin` (none when
// empty) in the header each version names it with, and further lines.
inline std::string request_from(std::optional<Version> v, int port, const std::string& origin,
                                const std::string& lines = "") {
    // hixie-75 has no keys: Host and Origin alone make it an upgrade.
    std::string request = v ? handshake_request(*v, port)
                            : "GET /demo HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                              "Host: localhost:" +
                                  std::to_string(port) + "\r\n\r\n";
    const size_t old = request.find("Origin: ");
    if (old != std::string::npos) request.erase(old, request.find("\r\n", old) + 2 - old);
    const bool sec = v == Version::Hybi07 || v == Version::Hybi10;
    const std::string header =
        origin.empty() ? "" : (sec ? "Sec-WebSocket-Origin: " : "Origin: ") + origin + "\r\n";
    request.insert(request.find("\r\n") + 2, header + lines);
    return request;
}

// The status line and header lines the relay answers `request` with.
inline std::string answer_to(const std::string& request, int port, const char* from = nullptr) {
    const int fd = connect_to("127.0.0.1", port, 0, from);
    if (fd < 0) return "(no connection)";
    board_test::send_all(fd, request);
    std::string got;
    const auto deadline = Clock::now() + kEventLimit;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got.substr(0, got.find("\r\n\r\n") + 4);
}

inline bool upgraded(const std::string& answer) { return answer.starts_with("HTTP/1.1 101 "); }

// An RFC 6455 client from `from` (any 127.x.y.z; null for the usual one)
// that sent `request` and took the relay's 101 response off what it
// received: it then reads what follows it.
inline WsClient joined_with(const std::string& request, const char* from = nullptr) {
    WsClient c;
    c.fd = connect_to("127.0.0.1", kPort, 0, from);
    EXPECT_GE(c.fd, 0) << "connect: " << std::strerror(errno);
    if (c.fd < 0) return c;
    EXPECT_TRUE(board_test::send_all(c.fd, request));
    const auto deadline = Clock::now() + kEventLimit;
    while (c.pending.find("\r\n\r\n") == std::string::npos && c.receive(deadline)) {
    }
    const size_t end = c.pending.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << c.pending;
    if (end == std::string::npos) return c;
    EXPECT_TRUE(upgraded(c.pending.substr(0, end + 4))) << c.pending;
    c.pending.erase(0, end + 4);
    return c;
}

constexpr const char* kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"board\"\r\n\r\n";

// A password file in a folder of its own.
class PasswordFile {
public:
    PasswordFile() {
        char pattern[] = "/tmp/relay-users-XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir_ = pattern;
        path_ = dir_ + "/users";
    }
    ~PasswordFile() {
        unlink(path_.c_str());
        unlink(auth::default_session_key_path(path_).c_str());
        rmdir(dir_.c_str());
    }
    // Replaces the file whole, as an editor does.
    void write(const std::string& text) const {
        const std::string fresh = path_ + ".new";
        std::ofstream(fresh) << text;
        chmod(fresh.c_str(), 0600);
        rename(fresh.c_str(), path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// The panel's session cookie for the users of `text`'s first line, ending
// at `end`, sealed with the key the relay keeps beside `file`.
inline std::string session_cookie(const PasswordFile& file, const std::string& text, int64_t end) {
    const auth::UsersParsed parsed = auth::parse_users(text);
    EXPECT_FALSE(parsed.users.list.empty()) << parsed.why;
    const auto key = auth::load_or_create_session_key(auth::default_session_key_path(file.path()));
    EXPECT_TRUE(key.ok());
    if (parsed.users.list.empty() || !key) return {};
    return "Cookie: theme=dark; board_session=" +
           auth::make_session(*key, parsed.users.list[0], end) + "\r\n";
}

}  // namespace relay_process
