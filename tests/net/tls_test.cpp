// The connection type over TLS, with a client made here from OpenSSL on the
// other end of a socket pair: what the server sends arrives whole and in
// order when the socket keeps running full, also when what is sent next is
// another buffer (the relay sends a pong between stream bytes); decrypted
// bytes waiting inside the session are seen; a handshake that fails or
// stalls ends with its reason.
#include "net/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "net/connection.h"
#include "socket_pair.h"

namespace {

using namespace std::chrono_literals;

// A certificate and key for the test, made once with the openssl tool.
class Certificate {
public:
    Certificate() {
        char pattern[] = "/tmp/tls-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=localhost -keyout " +
            key() + " -out " + cert() + " 2>/dev/null";
        made_ = std::system(command.c_str()) == 0;
    }
    ~Certificate() {
        unlink(key().c_str());
        unlink(cert().c_str());
        rmdir(dir_.c_str());
    }
    bool made() const { return made_; }
    std::string cert() const { return dir_ + "/cert.pem"; }
    std::string key() const { return dir_ + "/key.pem"; }

private:
    std::string dir_;
    bool made_ = false;
};

const Certificate& certificate() {
    static const Certificate made;
    return made;
}

// The client's side: a blocking TLS client on the peer socket.
class Client {
public:
    explicit Client(int fd) : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
        SSL_set_fd(ssl_, fd);
        SSL_set_connect_state(ssl_);
    }
    ~Client() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool handshake() { return SSL_connect(ssl_) == 1; }

    // Reads until `n` bytes came, or the stream ended.
    std::string read(size_t n) {
        std::string got;
        char buf[16384];
        while (got.size() < n) {
            const int r = SSL_read(ssl_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    bool write(std::string_view bytes) {
        return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }

private:
    SSL_CTX* ctx_;
    SSL* ssl_;
};

class TlsConnection : public ::testing::Test {
protected:
    void SetUp() override {
        if (!certificate().made()) GTEST_SKIP() << "no openssl tool to make a certificate";
        base::Result<net::TlsLoad> load = net::load_tls(certificate().cert(), certificate().key());
        ASSERT_TRUE(load) << load.failure().words;
        context_ = load->context;
    }

    // Shakes hands on both ends of the pair.
    void connect(net::Connection& server, Client& client) {
        std::thread client_side([&] { EXPECT_TRUE(client.handshake()); });
        std::string failure;
        EXPECT_TRUE(server.start_tls(*context_, net::deadline_in(10s), failure)) << failure;
        client_side.join();
    }

    // Makes the pair's buffers small, so that the socket fills within a
    // few records.
    static void shrink_buffers(const board_test::SocketPair& pair) {
        const int small = 16 * 1024;
        setsockopt(pair.end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }

    std::shared_ptr<const net::TlsContext> context_;
};

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 61);
    return s;
}

TEST_F(TlsConnection, BytesSentIntoAFullSocketArriveWholeAndInOrder) {
    board_test::SocketPair pair;
    shrink_buffers(pair);
    net::Connection server(pair.release_end());
    Client client(pair.peer);
    connect(server, client);

    // Stream bytes until the socket is full, then a different buffer (a
    // pong's), then more stream: OpenSSL wants an unfinished record handed
    // in again, which the connection must do by itself.
    const std::string stream = pattern(256 * 1024, 'a');
    const std::string pong = "\x8a\x04pong";
    std::string expected;
    size_t at = 0;
    bool full = false;
    while (at < stream.size()) {
        const net::Sent sent = server.send_now(std::string_view(stream).substr(at, 40000));
        ASSERT_NE(sent.status, net::Io::kFailed);
        expected.append(stream, at, sent.count);
        at += sent.count;
        if (sent.count == 0 || sent.status == net::Io::kTimedOut) {
            full = true;
            break;
        }
    }
    ASSERT_TRUE(full) << "the socket never filled";
    const net::Sent control = server.send_now(pong);
    ASSERT_NE(control.status, net::Io::kFailed);
    expected.append(pong, 0, control.count);

    std::thread reader([&] {
        const std::string got = client.read(expected.size() + (stream.size() - at));
        EXPECT_EQ(got.size(), expected.size() + (stream.size() - at));
        EXPECT_TRUE(got == expected + stream.substr(at)) << "bytes lost, doubled or reordered";
    });
    ASSERT_TRUE(server.send(std::string_view(stream).substr(at), net::deadline_in(10s)));
    reader.join();
}

// The last bytes before a pause must not wait for the next ones: a record
// kept for a full socket goes once there is room, with nothing new to send.
TEST_F(TlsConnection, ARecordKeptForAFullSocketGoesWithNothingNewToSend) {
    board_test::SocketPair pair;
    shrink_buffers(pair);
    net::Connection server(pair.release_end());
    Client client(pair.peer);
    connect(server, client);
    const std::string stream = pattern(512 * 1024, 'k');
    size_t sent = 0;
    while (sent < stream.size() && server.flush_now() == net::Io::kDone) {
        const net::Sent s = server.send_now(std::string_view(stream).substr(sent, 16 * 1024));
        ASSERT_NE(s.status, net::Io::kFailed);
        sent += s.count;
    }
    ASSERT_EQ(server.flush_now(), net::Io::kTimedOut) << "no record was ever kept";
    std::thread reader([&] { EXPECT_TRUE(client.read(sent) == stream.substr(0, sent)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    net::Io kept = net::Io::kTimedOut;
    while (kept == net::Io::kTimedOut && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        kept = server.flush_now();
    }
    EXPECT_EQ(kept, net::Io::kDone);
    reader.join();
}

TEST_F(TlsConnection, DecryptedBytesWaitingInTheSessionAreSeen) {
    board_test::SocketPair pair;
    net::Connection server(pair.release_end());
    Client client(pair.peer);
    connect(server, client);
    ASSERT_TRUE(client.write("first record, read in two parts"));
    char part[6];
    const net::Received got = server.receive(part, net::deadline_in(10s));
    ASSERT_EQ(got.status, net::Io::kDone);
    EXPECT_TRUE(server.holds_received()) << "the rest of the record waits, but the socket is empty";
    pollfd p{server.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the socket should have nothing left";
}

TEST_F(TlsConnection, HandshakesThatFailOrStallSayWhy) {
    const struct {
        const char* what;
        std::string_view bytes;  // what the peer sends, then closes or stalls
        bool stall;
        const char* failure;
    } cases[] = {
        {"plain request", "GET / HTTP/1.0\r\n\r\n", false, "http request"},
        {"stalled hello", "\x16\x03\x01\x02\x00\x01", true,
         "the handshake did not end within its time"},
        {"closed at once", "", false, "the peer closed the connection"},
    };
    for (const auto& c : cases) {
        board_test::SocketPair pair;
        net::Connection server(pair.release_end());
        if (!c.bytes.empty()) pair.send(c.bytes);
        if (!c.stall) shutdown(pair.peer, SHUT_WR);
        std::string failure;
        EXPECT_FALSE(server.start_tls(*context_, net::deadline_in(300ms), failure)) << c.what;
        EXPECT_NE(failure.find(c.failure), std::string::npos) << c.what << ": " << failure;
        EXPECT_FALSE(server.encrypted()) << c.what;
    }
}

}  // namespace
