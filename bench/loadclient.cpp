// The benchmark's load client: drives one load against one server on
// 127.0.0.1, checks every byte that comes back, and prints one line of
// figures as name=value pairs. Any wrong, missing or late byte ends it with
// status 1 and the reason, so a fast wrong answer never counts.
//
//   loadclient upgrade PORT SECONDS [PID]
//       WebSocket upgrades (open, upgrade, close handshake), 8 at a time;
//       with PID (the server), also its CPU time per upgrade
//   loadclient fanout PORT CLIENTS BYTES FEED PID
//       CLIENTS WebSocket clients each receive BYTES written into FEED (the
//       writing side of the serial line); PID is the server, whose CPU time
//       is taken before and after
//   loadclient lines PORT CLIENTS LINES INTERVAL_MS FEED
//       a sensor's short lines, one every INTERVAL_MS, LINES of them, each
//       written into FEED with its sequence number and the time noted; the
//       time until each line has reached each of the CLIENTS, as p50 and p99
//   loadclient fleet PORT mqtt|ws SECONDS FEED PID [FEED PID]...
//       relays (PID) each fed by a sensor of its own at 10 KiB/s for
//       SECONDS, writing numbered and timed lines into FEED (the device's
//       end of its serial line); the lines of relay K (from 1) come from a
//       broker on PORT (topic bench/relay-K/rx) or from one WebSocket client
//       of the relay on PORT + K - 1; p50 and p99 of the time from each
//       line's write to its arrival, and the relays' CPU time per MiB
//   loadclient publish PORT SECONDS FEED PID
//       one publisher (PID) reading FEED's other end, fed two 64-byte lines
//       every millisecond for SECONDS, each line one message on
//       bench/relay-1/rx of the broker on PORT, checked in order; its CPU
//       time per 1,000 lines, and p50 and p99 from write to arrival
//   loadclient idle PORT CLIENTS PID
//       resident memory PID gains per idle WebSocket client
//   loadclient http PORT PATH EXPECTED CONCURRENCY SECONDS
//       HTTP/1.0 GETs of PATH, whose body must be the file EXPECTED
//   loadclient probe PORT PATH EXPECTED
//       one such GET: status 0 when the server answers it rightly
//
// With `--tls CERT` first, every connection speaks TLS and the server must
// show the certificate CERT for localhost; `--resume` (after it) has each
// of the http load's connections offer the session its worker's previous
// connection got, and counts how many the server took up (resumed=N).
// With `--binary` (after those), the WebSocket loads want every message as a
// binary frame (a relay started with --binary), and the fan-out writes bytes
// of every value but the sync byte; without it, every message must be text.
// With `--console K` (after those), K clients of the fan-out or the line load,
// spread evenly among the others, offer the relay's console protocol
// (board-console.1): they get the device's bytes as binary messages and
// events as texts, each checked, and their figures are printed beside the
// other clients' (console_... and plain_...).
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConcurrency = 8;  // connections at a time in the upgrade load
// No answer may take longer than this; the server is then stuck, not slow.
constexpr int kIoTimeoutSeconds = 10;
// The whole fan-out, synchronisation included, must end within this.
constexpr int kFanoutLimitSeconds = 120;
// Sync bytes are written into the line until every client has one; a relay
// that ends a packet at a 0.5 s pause delivers one within this.
constexpr int kSyncWaitMillis = 1500;
constexpr int kSyncTries = 10;
// Settling time before the idle memory is read: the server's threads or
// event loop have taken the last client in by then.
constexpr int kIdleSettleMillis = 1000;
constexpr char kSyncByte = '~';  // never part of the payload
constexpr size_t kReceiveBlock = 256 * 1024;
constexpr size_t kMaxResponseHead = 8192;

// The sample key of RFC 6455 and its answer: every upgrade is checked
// against a value computed outside this project.
constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view kUpgradeAnswer =
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
// The header line that offers the relay's console protocol, and that the
// answer echoes; the upgrade with it before the request's empty line.
constexpr std::string_view kConsoleProtocolLine = "Sec-WebSocket-Protocol: board-console.1\r\n";
const std::string kConsoleUpgradeRequest =
    std::string(kUpgradeRequest.substr(0, kUpgradeRequest.size() - 2))
        .append(kConsoleProtocolLine)
        .append("\r\n");
// A console client's events: one JSON object each, and the one that ends
// the (here empty) replay, before which no device byte may come.
constexpr std::string_view kEventStart = "{\"event\":\"";
constexpr std::string_view kLiveEvent = "{\"event\":\"live\"}";
// A masked close frame without a body, mask 0.
constexpr char kCloseFrame[] = {'\x88', '\x80', 0, 0, 0, 0};

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "loadclient: %s\n", why.c_str());
    std::exit(1);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long number(const char* text, const char* what) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0) fail(std::string("bad ") + what + ": " + text);
    return n;
}

// Enough descriptors for a thousand clients.
void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

Fd connect_to(uint16_t port) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    const timeval limit{kIoTimeoutSeconds, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fail(std::string("connect: ") + std::strerror(errno));
    }
    return s;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------- TLS

// The client side of every TLS connection; null for plain loads.
SSL_CTX* tls_client = nullptr;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;
using Session = std::unique_ptr<SSL_SESSION, SslFree>;

std::string tls_reason() {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) return errno != 0 ? std::strerror(errno) : "connection ended";
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

// Trusts CERT alone and wants it for localhost, as a browser that was told
// to trust it would: a server that shows another certificate fails the load.
void set_up_tls(const char* certificate_file) {
    // OpenSSL writes to the socket with write(), not send(MSG_NOSIGNAL): a
    // server that closed early must fail the load with a reason, not kill it.
    signal(SIGPIPE, SIG_IGN);
    tls_client = SSL_CTX_new(TLS_client_method());
    if (tls_client == nullptr) fail("SSL_CTX_new: " + tls_reason());
    if (SSL_CTX_load_verify_locations(tls_client, certificate_file, nullptr) != 1)
        fail(std::string("cannot use the certificate ") + certificate_file + ": " + tls_reason());
    SSL_CTX_set_verify(tls_client, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(tls_client, TLS1_2_VERSION);
    // A session is kept as a browser keeps it: the newest ticket the server
    // sent, handed to the session slot of the connection that got it.
    SSL_CTX_set_session_cache_mode(tls_client,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tls_client, [](SSL* ssl, SSL_SESSION* session) {
        auto* slot = static_cast<Session*>(SSL_get_app_data(ssl));
        if (slot == nullptr) return 0;
        slot->reset(session);
        return 1;  // the slot owns it now
    });
    // HTTP/1.0 ends its body with the connection; the body's length is
    // checked against the file, so a missing close_notify truncates nothing.
    SSL_CTX_set_options(tls_client, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

// A connection to the server: a socket, and its TLS session when the load
// speaks TLS. Reads and writes go through here, whichever it is.
struct Link {
    Fd socket;
    Ssl ssl;
};

// With `session`, its session (if any) is offered, and the tickets this
// connection gets replace it.
Link open_link(uint16_t port, Session* session = nullptr) {
    Link link{connect_to(port), nullptr};
    if (tls_client == nullptr) return link;
    // The client's Finished and its first record are two writes: without
    // this the second would wait for the first one's acknowledgement.
    const int one = 1;
    setsockopt(link.socket.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link.ssl.reset(SSL_new(tls_client));
    SSL* const ssl = link.ssl.get();
    if (ssl == nullptr || SSL_set_fd(ssl, link.socket.fd) != 1) fail("SSL_new: " + tls_reason());
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (session != nullptr) {
        SSL_set_app_data(ssl, session);
        if (*session) SSL_set_session(ssl, session->get());
    }
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(ssl) != 1) fail("TLS handshake: " + tls_reason());
    return link;
}

// Like recv: bytes, 0 at the end of the stream, or -1 with errno (EAGAIN
// when nothing has come yet).
ssize_t receive(Link& link, char* into, size_t size) {
    if (!link.ssl) return recv(link.socket.fd, into, size, 0);
    ERR_clear_error();
    errno = 0;
    const int n =
        SSL_read(link.ssl.get(), into, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return n;
    switch (SSL_get_error(link.ssl.get(), n)) {
        case SSL_ERROR_ZERO_RETURN:
            // A clean end: without saying so, OpenSSL takes the connection
            // for a broken one when it is freed, and its session (a ticket
            // the worker keeps) could no longer be offered. No close_notify
            // goes back: the server has closed its end.
            SSL_set_shutdown(link.ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        default:
            fail("TLS receive: " + tls_reason());
    }
}

void send_all(Link& link, std::string_view bytes) {
    if (!link.ssl) return send_all(link.socket.fd, bytes);
    ERR_clear_error();
    errno = 0;
    if (SSL_write(link.ssl.get(), bytes.data(), static_cast<int>(bytes.size())) !=
        static_cast<int>(bytes.size()))
        fail("TLS send: " + tls_reason());
}

// Reads up to the end of the response head; what came after it is returned
// in `rest`.
std::string read_head(Link& link, std::string& rest) {
    std::string got;
    char block[4096];
    for (;;) {
        const size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = got.substr(end + 4);
            got.resize(end + 4);
            return got;
        }
        if (got.size() > kMaxResponseHead) fail("response head too long");
        const ssize_t n = receive(link, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) fail("connection closed in the response head");
        if (n < 0) fail(std::string("receive: ") + std::strerror(errno));
        got.append(block, static_cast<size_t>(n));
    }
}

void check_upgrade_answer(const std::string& head, bool console = false) {
    if (head.rfind("HTTP/1.1 101 ", 0) != 0 || head.find(kUpgradeAnswer) == std::string::npos ||
        (console && head.find(kConsoleProtocolLine) == std::string::npos)) {
        fail("wrong upgrade answer: " + head.substr(0, 200));
    }
}

// ---------------------------------------------------------------- frames

// The opcode every message must come in: text, or binary after `--binary`
// (a relay started with --binary). A relay that sends the other kind is not
// the one the load meant to measure.
uint8_t data_opcode = kOpText;
// How many of a load's clients speak the console protocol.
size_t console_clients = 0;

// Whether client `id` of `count` speaks it: they are spread evenly, as the
// relay sends to its clients in the order they joined, so that neither kind
// is always served first.
bool speaks_console(size_t id, size_t count) {
    return (id + 1) * console_clients / count > id * console_clients / count;
}

// Follows the server's frames of one client and hands their payload on, in
// the pieces it arrives in; a close, a masked frame or a message of the other
// kind ends the load. A console client's texts are events, checked and kept
// from the payload; its device bytes are binary, and come after `live`.
class FrameReader {
public:
    FrameReader(size_t id, bool console) : id_(id), console_(console), live_(!console) {}

    template <typename OnPayload>
    void feed(const char* p, size_t n, OnPayload&& on_payload) {
        while (n > 0) {
            if (payload_left_ == 0) {
                const size_t used = take_header(p, n);
                p += used;
                n -= used;
                continue;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, n));
            if (in_event_) {
                event_.append(p, take);
            } else {
                on_payload(p, take);
            }
            payload_left_ -= take;
            p += take;
            n -= take;
            if (in_event_ && payload_left_ == 0) end_event();
        }
    }

    bool within_payload() const { return payload_left_ != 0; }
    std::string where() const { return "client " + std::to_string(id_) + ": "; }

private:
    size_t take_header(const char* p, size_t n) {
        size_t used = 0;
        while (used < n && header_len_ < sizeof header_) {
            header_[header_len_++] = static_cast<uint8_t>(p[used++]);
            if (header_len_ < 2) continue;
            const uint8_t short_len = header_[1] & kLengthBits;
            const size_t need = short_len == kLength16 ? 4 : short_len == kLength64 ? 10 : 2;
            if (header_len_ < need) continue;
            start_frame(short_len, need);
            return used;
        }
        return used;
    }

    void start_frame(uint8_t short_len, size_t header_size) {
        const uint8_t opcode = header_[0] & kOpcodeBits;
        if (opcode == kOpClose) fail(where() + "server closed the connection");
        in_event_ = console_ && opcode == kOpText;
        const uint8_t data = console_ ? kOpBinary : data_opcode;
        if (!in_event_ && opcode != data && opcode != kOpContinuation)
            fail(where() + "unexpected opcode " + std::to_string(opcode) + " (messages should be " +
                 (data == kOpBinary ? "binary" : "text") + ")");
        if (!in_event_ && !live_) fail(where() + "device bytes before the live event");
        if ((header_[1] & kMaskBit) != 0) fail(where() + "masked frame from the server");
        uint64_t length = short_len;
        if (header_size > 2) {
            length = 0;
            for (size_t i = 2; i < header_size; ++i) length = (length << 8) | header_[i];
        }
        payload_left_ = length;
        header_len_ = 0;
        if (in_event_ && length == 0) fail(where() + "an empty event");
    }

    void end_event() {
        if (!event_.starts_with(kEventStart) || !event_.ends_with('}'))
            fail(where() + "a text that is no event: " + event_.substr(0, 100));
        if (event_ == kLiveEvent) live_ = true;
        event_.clear();
        in_event_ = false;
    }

    size_t id_;
    bool console_;
    bool live_;              // device bytes may come
    bool in_event_ = false;  // the frame being read is an event
    std::string event_;
    uint8_t header_[10] = {};
    size_t header_len_ = 0;
    uint64_t payload_left_ = 0;
};

// Checks one client's payload against the expected stream: any number of
// sync bytes, then the payload exactly.
class StreamCheck {
public:
    StreamCheck(std::span<const char> expected, size_t id, bool console)
        : frames_(id, console), expected_(expected) {}

    void feed(const char* p, size_t n, Clock::time_point) {
        frames_.feed(p, n, [this](const char* q, size_t k) { check_payload(q, k); });
    }

    bool synced() const { return sync_bytes_ > 0 || position_ > 0; }
    bool complete() const { return position_ == expected_.size() && !frames_.within_payload(); }

private:
    void check_payload(const char* p, size_t n) {
        if (position_ == 0) {
            while (n > 0 && *p == kSyncByte) {
                ++sync_bytes_;
                ++p;
                --n;
            }
        }
        if (n > expected_.size() - position_)
            fail(frames_.where() + "more bytes than were written");
        if (std::memcmp(p, expected_.data() + position_, n) != 0) {
            size_t i = 0;
            while (p[i] == expected_[position_ + i]) ++i;
            fail(frames_.where() + "wrong byte at offset " + std::to_string(position_ + i));
        }
        position_ += n;
    }

    FrameReader frames_;
    std::span<const char> expected_;
    size_t position_ = 0;
    size_t sync_bytes_ = 0;
};

// A sensor of the line loads: how many lines it writes in all, what each
// line written so far says, and when it went into the serial line.
struct SensorLog {
    size_t count = 0;
    std::vector<std::string> lines;
    std::vector<Clock::time_point> written;
};

// Written until every stream has one, before the sensors' first lines.
constexpr std::string_view kSyncLine = "sync\r\n";
constexpr size_t kLongestLine = 64;

// A short reading as a sensor prints it, numbered so that each line is told
// from every other: "000042 T=22.42C H=40.2% P=1013.2hPa\r\n".
std::string sensor_line(size_t number) {
    char text[kLongestLine];
    std::snprintf(text, sizeof text, "%06zu T=%zu.%02zuC H=40.2%% P=1013.2hPa\r\n", number,
                  20 + number % 5, number % 100);
    return text;
}

// Checks one stream of a sensor's lines, in the pieces it arrives in: any
// number of sync lines, then every written line in order, each exactly. A
// line has arrived when its line feed has, whatever messages it came in; its
// latency runs from the moment it was written.
class LineStream {
public:
    LineStream(const SensorLog& sensor, std::vector<double>& latencies_ms, std::string where)
        : sensor_(sensor), latencies_ms_(latencies_ms), where_(std::move(where)) {}

    void take(const char* p, size_t n, Clock::time_point arrival) {
        while (n > 0) {
            const auto* feed = static_cast<const char*>(std::memchr(p, '\n', n));
            const size_t part = feed == nullptr ? n : static_cast<size_t>(feed - p) + 1;
            line_.append(p, part);
            if (line_.size() > kLongestLine) fail(where_ + "a line longer than any written");
            p += part;
            n -= part;
            if (feed != nullptr) {
                line_ended(arrival);
                line_.clear();
            }
        }
    }

    // Ends the load when the oldest line still to come was written longer
    // ago than any answer may take.
    void check_not_late(Clock::time_point now) const {
        if (arrived_ < sensor_.written.size() &&
            now - sensor_.written[arrived_] > std::chrono::seconds(kIoTimeoutSeconds))
            fail(where_ + "line " + std::to_string(arrived_) + " did not arrive within " +
                 std::to_string(kIoTimeoutSeconds) + " s");
    }

    bool synced() const { return synced_; }
    bool complete() const { return arrived_ == sensor_.count; }
    const std::string& where() const { return where_; }

private:
    void line_ended(Clock::time_point arrival) {
        if (arrived_ == 0 && line_ == kSyncLine) {
            synced_ = true;
            return;
        }
        if (!synced_) fail(where_ + "a line before the first sync line: " + shown(line_));
        if (arrived_ >= sensor_.written.size())
            fail(where_ + "a line that was not written: " + shown(line_));
        if (line_ != sensor_.lines[arrived_])
            fail(where_ + "line " + std::to_string(arrived_) + " came as " + shown(line_));
        latencies_ms_.push_back(
            std::chrono::duration<double, std::milli>(arrival - sensor_.written[arrived_]).count());
        ++arrived_;
    }

    static std::string shown(std::string text) {
        for (char& c : text)
            if (c < ' ' || c > '~') c = '.';
        return "'" + text + "'";
    }

    const SensorLog& sensor_;
    std::vector<double>& latencies_ms_;
    std::string where_;
    std::string line_;
    size_t arrived_ = 0;
    bool synced_ = false;
};

// A WebSocket client's stream of a sensor's lines: the payload of its frames.
class LineCheck {
public:
    LineCheck(const SensorLog& sensor, std::vector<double>& latencies_ms, size_t id, bool console)
        : frames_(id, console), lines_(sensor, latencies_ms, frames_.where()) {}

    void feed(const char* p, size_t n, Clock::time_point arrival) {
        frames_.feed(p, n, [&](const char* q, size_t k) { lines_.take(q, k, arrival); });
    }

    const LineStream& lines() const { return lines_; }

private:
    FrameReader frames_;
    LineStream lines_;
};

template <typename Check>
struct WsClient {
    Link link;
    Check check;
};

// Opens and upgrades `count` clients one after the other, client i with the
// check make_check(i); bytes that came with an answer are fed to its check.
template <typename Check, typename MakeCheck>
std::vector<WsClient<Check>> open_clients(uint16_t port, size_t count, MakeCheck make_check) {
    std::vector<WsClient<Check>> clients;
    clients.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Link link = open_link(port);
        const bool console = speaks_console(i, count);
        send_all(link, console ? std::string_view(kConsoleUpgradeRequest) : kUpgradeRequest);
        std::string rest;
        check_upgrade_answer(read_head(link, rest), console);
        clients.push_back({std::move(link), make_check(i)});
        clients.back().check.feed(rest.data(), rest.size(), Clock::now());
    }
    return clients;
}

// An epoll set of the clients' sockets, made non-blocking; each is tagged
// with its index.
template <typename Check>
Fd watch_clients(std::vector<WsClient<Check>>& clients) {
    Fd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (epoll.fd < 0) fail(std::string("epoll_create1: ") + std::strerror(errno));
    for (size_t i = 0; i < clients.size(); ++i) {
        const int fd = clients[i].link.socket.fd;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        epoll_event e{EPOLLIN, {.u64 = i}};
        if (epoll_ctl(epoll.fd, EPOLL_CTL_ADD, fd, &e) != 0) fail("epoll_ctl");
    }
    return epoll;
}

// Feeds a client's check everything its socket holds now, each piece with
// the time it was read.
template <typename Check>
void read_client(WsClient<Check>& c, std::vector<char>& buffer) {
    for (;;) {
        const ssize_t n = receive(c.link, buffer.data(), buffer.size());
        if (n > 0) {
            c.check.feed(buffer.data(), static_cast<size_t>(n), Clock::now());
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        fail(n == 0 ? "a client's connection ended"
                    : std::string("receive: ") + std::strerror(errno));
    }
}

// ---------------------------------------------------------------- /proc

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    fail("no VmRSS for process " + std::to_string(pid));
}

// User and system time of the whole process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) fail("no stat for process " + std::to_string(pid));
    // After the name: state is field 3, and fields[i] below is field i + 4,
    // so utime and stime (fields 14 and 15) are fields[10] and fields[11].
    const char* p = text.c_str() + close_paren + 2;
    unsigned long long fields[12] = {};
    for (int i = 0; i < 12; ++i) {
        p = std::strchr(p, ' ');
        if (p == nullptr) fail("short stat line");
        fields[i] = std::strtoull(++p, nullptr, 10);
    }
    return static_cast<double>(fields[10] + fields[11]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- loads

void upgrade_once(uint16_t port) {
    Link link = open_link(port);
    const int one = 1;
    setsockopt(link.socket.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    send_all(link, kUpgradeRequest);
    std::string rest;
    check_upgrade_answer(read_head(link, rest));
    send_all(link, std::string_view(kCloseFrame, sizeof kCloseFrame));
    // The server answers the close and ends the connection; waiting for that
    // counts the whole life of a client, and leaves the waiting state to it.
    char block[256];
    for (;;) {
        const ssize_t n = receive(link, block, sizeof block);
        if (n == 0) return;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::string("waiting for the close: ") + std::strerror(errno));
    }
}

void run_upgrades(uint16_t port, double seconds, pid_t server) {
    std::atomic<long> done{0};
    const double cpu_before = server > 0 ? cpu_seconds(server) : 0;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < kConcurrency; ++i) {
        workers.emplace_back([&] {
            while (seconds_since(start) < seconds) {
                upgrade_once(port);
                ++done;
            }
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed = seconds_since(start);
    std::printf("upgrades=%ld seconds=%.3f rate=%.1f", done.load(), elapsed, done / elapsed);
    // The client shares the machine with the server, and over TLS its side
    // of a handshake costs as much as the server's: the server's own CPU
    // time tells its cost apart from the client's.
    if (server > 0 && done > 0) {
        const double cpu = cpu_seconds(server) - cpu_before;
        std::printf(" cpu_us_per_upgrade=%.1f", cpu * 1e6 / static_cast<double>(done));
    }
    std::printf("\n");
}

std::vector<char> make_payload(size_t bytes, bool any_byte) {
    // From a fixed generator, without the sync byte: a byte out of place is
    // seen wherever it lands. Printable ASCII for text messages; every other
    // byte value too for binary ones, which pass the bytes as they are.
    std::vector<char> payload(bytes);
    uint32_t x = 2463534242u;
    for (char& c : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (!any_byte) {
            c = static_cast<char>(' ' + x % (kSyncByte - ' '));
            continue;
        }
        const auto value = static_cast<uint8_t>(x % 255);
        c = static_cast<char>(value < static_cast<uint8_t>(kSyncByte) ? value : value + 1);
    }
    return payload;
}

using StreamClient = WsClient<StreamCheck>;

class Fanout {
public:
    Fanout(std::vector<StreamClient>& clients, int feed)
        : clients_(clients), feed_(feed), epoll_(watch_clients(clients)) {
        epoll_event e{EPOLLOUT, {.u64 = kFeedTag}};
        if (epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, feed_, &e) != 0) fail("epoll_ctl feed");
        buffer_.resize(kReceiveBlock);
    }

    // Writes sync bytes until every client has received one.
    void synchronise() {
        for (int t = 0; t < kSyncTries; ++t) {
            const char sync = kSyncByte;
            if (write(feed_, &sync, 1) != 1) fail("writing the sync byte");
            const auto start = Clock::now();
            while (seconds_since(start) * 1000 < kSyncWaitMillis) {
                pump(100, {});
                if (std::all_of(clients_.begin(), clients_.end(),
                                [](const StreamClient& c) { return c.check.synced(); }))
                    return;
            }
        }
        fail("not every client received the sync bytes");
    }

    // Writes the payload and reads until every client has all of it;
    // returns when each client had it all.
    std::vector<Clock::time_point> deliver(std::span<const char> payload,
                                           Clock::time_point deadline) {
        std::vector<Clock::time_point> done(clients_.size());
        size_t waiting = clients_.size();
        std::span<const char> left = payload;
        while (waiting > 0) {
            if (Clock::now() > deadline) fail("the fan-out did not end in time");
            left = pump(1000, left);
            const auto now = Clock::now();
            for (size_t i = 0; i < clients_.size(); ++i) {
                if (done[i] != Clock::time_point{} || !clients_[i].check.complete()) continue;
                done[i] = now;
                --waiting;
            }
        }
        return done;
    }

private:
    static constexpr uint64_t kFeedTag = ~0ull;

    std::span<const char> pump(int timeout_ms, std::span<const char> left) {
        epoll_event events[64];
        const int n = epoll_wait(epoll_.fd, events, 64, timeout_ms);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kFeedTag) {
                if (left.empty()) continue;
                const ssize_t w = write(feed_, left.data(), left.size());
                if (w < 0 && errno != EAGAIN && errno != EINTR) fail("writing into the line");
                if (w > 0) left = left.subspan(static_cast<size_t>(w));
                continue;
            }
            read_client(clients_[events[i].data.u64], buffer_);
        }
        return left;
    }

    std::vector<StreamClient>& clients_;
    int feed_;
    Fd epoll_;
    std::vector<char> buffer_;
};

Fd open_feed(const char* path) {
    Fd feed(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (feed.fd < 0) fail(std::string("open ") + path + ": " + std::strerror(errno));
    return feed;
}

constexpr double kMiB = 1024.0 * 1024.0;

// The summed rate of one group of the fan-out's clients (console or plain):
// their bytes over the time until the group's last client had them all.
void print_group_rate(const std::vector<Clock::time_point>& done, bool console, size_t bytes,
                      Clock::time_point start) {
    size_t members = 0;
    Clock::time_point last = start;
    for (size_t i = 0; i < done.size(); ++i) {
        if (speaks_console(i, done.size()) != console) continue;
        ++members;
        last = std::max(last, done[i]);
    }
    if (members == 0) return;
    const double seconds = std::chrono::duration<double>(last - start).count();
    std::printf(" %s_mibs=%.1f", console ? "console" : "plain",
                static_cast<double>(members * bytes) / kMiB / seconds);
}

void run_fanout(uint16_t port, size_t count, size_t bytes, const char* feed_path, pid_t server) {
    const std::vector<char> payload = make_payload(bytes, data_opcode == kOpBinary);
    const Fd feed = open_feed(feed_path);
    std::vector<StreamClient> clients = open_clients<StreamCheck>(
        port, count, [&](size_t i) { return StreamCheck(payload, i, speaks_console(i, count)); });
    const auto deadline = Clock::now() + std::chrono::seconds(kFanoutLimitSeconds);
    Fanout fanout(clients, feed.fd);
    fanout.synchronise();
    const double cpu_before = cpu_seconds(server);
    const auto start = Clock::now();
    const std::vector<Clock::time_point> done = fanout.deliver(payload, deadline);
    const double elapsed = seconds_since(start);
    const double cpu = cpu_seconds(server) - cpu_before;
    const double delivered_mib = static_cast<double>(count * bytes) / kMiB;
    std::printf("clients=%zu seconds=%.3f mibs=%.1f cpu_ms_per_mib=%.3f", count, elapsed,
                delivered_mib / elapsed, cpu * 1000 / delivered_mib);
    if (console_clients > 0) {
        print_group_rate(done, false, bytes, start);
        print_group_rate(done, true, bytes, start);
    }
    std::printf("\n");
}

void write_into_line(int feed, std::string_view text) {
    // The writes are short and far apart: a line that takes only part of one
    // is not keeping up with its sensor.
    if (write(feed, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(std::string("writing into the line: ") + std::strerror(errno));
}

// The value below which `share` of the sorted samples lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::max<size_t>(rank, 1) - 1];
}

// A sensor on a serial line of its own: the feed it writes into, what it
// has written, and when its next write is due.
struct Sensor {
    Fd feed;
    SensorLog log;
    Clock::time_point due;
};

// The longest a paced load sleeps in one wait, so that lateness is seen.
constexpr int kPollMillis = 100;

// Writes a sync line into every sensor's line until each stream has had
// one: every client is then listed and every relay has its device open (and
// a relay that publishes is connected, its subscriber subscribed).
// poll(timeout_ms) hands the streams what arrives meanwhile.
template <typename Poll>
void synchronise_lines(std::vector<Sensor>& sensors, const std::vector<const LineStream*>& streams,
                       Poll&& poll) {
    const auto first_unsynced = [&] {
        return std::find_if(streams.begin(), streams.end(),
                            [](const LineStream* s) { return !s->synced(); });
    };
    for (int t = 0; first_unsynced() != streams.end(); ++t) {
        if (t == kSyncTries) fail((*first_unsynced())->where() + "received no sync line");
        for (Sensor& s : sensors) write_into_line(s.feed.fd, kSyncLine);
        const auto start = Clock::now();
        while (seconds_since(start) * 1000 < kSyncWaitMillis && first_unsynced() != streams.end())
            poll(kPollMillis);
    }
}

// Runs the sensors at their pace, whatever the streams do, until every
// stream has every line of its sensor. Each sensor writes `per_write` lines
// of make_line(sensor, number, time) every `interval`, the sensors spread
// evenly over it as devices that know nothing of each other would be; one
// that writes late (the loop was busy) only moves its later writes on.
template <typename MakeLine, typename Poll>
void pace_lines(std::vector<Sensor>& sensors, std::chrono::milliseconds interval, size_t per_write,
                MakeLine&& make_line, const std::vector<const LineStream*>& streams, Poll&& poll) {
    const auto start = Clock::now();
    for (size_t k = 0; k < sensors.size(); ++k)
        sensors[k].due = start + std::chrono::microseconds(interval) * k / sensors.size();
    while (!std::all_of(streams.begin(), streams.end(),
                        [](const LineStream* s) { return s->complete(); })) {
        auto now = Clock::now();
        int timeout_ms = kPollMillis;
        for (size_t k = 0; k < sensors.size(); ++k) {
            Sensor& s = sensors[k];
            if (s.log.written.size() == s.log.count) continue;
            if (now >= s.due) {
                const auto at = Clock::now();
                std::string text;
                for (size_t i = 0; i < per_write && s.log.lines.size() < s.log.count; ++i) {
                    s.log.lines.push_back(make_line(k, s.log.lines.size(), at));
                    s.log.written.push_back(at);
                    text += s.log.lines.back();
                }
                write_into_line(s.feed.fd, text);
                now = Clock::now();
                s.due += interval;
                if (s.due < now) s.due = now + interval;
            }
            const auto until_due =
                std::chrono::ceil<std::chrono::milliseconds>(s.due - now).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(until_due, 0, timeout_ms));
        }
        for (const LineStream* s : streams) s->check_not_late(now);
        poll(timeout_ms);
    }
}

// Hands the clients' checks what arrives within `timeout_ms`.
template <typename Check>
void read_ready_clients(int epoll, std::vector<WsClient<Check>>& clients, std::vector<char>& buffer,
                        int timeout_ms) {
    epoll_event events[64];
    const int n = epoll_wait(epoll, events, 64, timeout_ms);
    for (int i = 0; i < n; ++i) read_client(clients[events[i].data.u64], buffer);
}

std::vector<const LineStream*> streams_of(const std::vector<WsClient<LineCheck>>& clients) {
    std::vector<const LineStream*> streams;
    for (const auto& c : clients) streams.push_back(&c.check.lines());
    return streams;
}

// p50, p99 and the longest of the latencies, their names after `group`.
void print_latencies(std::vector<double>& latencies_ms, std::string_view group = {}) {
    if (latencies_ms.empty()) return;
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const int n = static_cast<int>(group.size());
    std::printf(" %.*sp50_ms=%.3f %.*sp99_ms=%.3f %.*smax_ms=%.3f", n, group.data(),
                percentile(latencies_ms, 0.50), n, group.data(), percentile(latencies_ms, 0.99), n,
                group.data(), latencies_ms.back());
}

void run_lines(uint16_t port, size_t count, size_t lines, int interval_ms, const char* feed_path) {
    if (count == 0 || lines == 0 || interval_ms == 0) fail("lines needs clients, lines and a pace");
    std::vector<Sensor> sensors(1);
    sensors[0].feed = open_feed(feed_path);
    sensors[0].log.count = lines;
    // The latencies of the plain clients and of the console clients.
    std::vector<double> plain_ms;
    std::vector<double> console_ms;
    plain_ms.reserve(count * lines);
    console_ms.reserve(console_clients * lines);
    std::vector<WsClient<LineCheck>> clients = open_clients<LineCheck>(port, count, [&](size_t i) {
        const bool console = speaks_console(i, count);
        return LineCheck(sensors[0].log, console ? console_ms : plain_ms, i, console);
    });
    const Fd epoll = watch_clients(clients);
    std::vector<char> buffer(kReceiveBlock);
    const auto poll = [&](int timeout_ms) {
        read_ready_clients(epoll.fd, clients, buffer, timeout_ms);
    };
    const std::vector<const LineStream*> streams = streams_of(clients);
    synchronise_lines(sensors, streams, poll);
    pace_lines(
        sensors, std::chrono::milliseconds(interval_ms), 1,
        [](size_t, size_t number, Clock::time_point) { return sensor_line(number); }, streams,
        poll);
    std::printf("clients=%zu lines=%zu interval_ms=%d", count, lines, interval_ms);
    std::vector<double> all_ms = plain_ms;
    all_ms.insert(all_ms.end(), console_ms.begin(), console_ms.end());
    print_latencies(all_ms);
    if (console_clients > 0) {
        print_latencies(plain_ms, "plain_");
        print_latencies(console_ms, "console_");
    }
    std::printf("\n");
}

// ---------------------------------------------------------------- MQTT

// The fleet's subscriber: Paho's synchronous client, read on the load's own
// thread (no callbacks, so the library starts no thread of its own and a
// message's arrival is when this thread takes it), one subscription at QoS 1.
constexpr int kMqttQos1 = 1;
// Longer than any quiet spell of a load, which takes every message at once.
constexpr int kMqttKeepAliveSeconds = 60;

class MqttSubscriber {
public:
    // Connects and subscribes to `filter` at QoS 1.
    MqttSubscriber(uint16_t port, std::string_view filter) {
        const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
        if (MQTTClient_create(&client_, uri.c_str(), "bench-subscriber",
                              MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS)
            fail("cannot make an MQTT client for " + uri);
        MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
        options.keepAliveInterval = kMqttKeepAliveSeconds;
        options.cleansession = 1;
        int rc = MQTTClient_connect(client_, &options);
        if (rc != MQTTCLIENT_SUCCESS)
            fail(std::string("the broker refused the connection: ") + MQTTClient_strerror(rc));
        rc = MQTTClient_subscribe(client_, std::string(filter).c_str(), kMqttQos1);
        if (rc != MQTTCLIENT_SUCCESS)
            fail("the broker did not grant QoS 1 for " + std::string(filter));
    }
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;
    ~MqttSubscriber() {
        MQTTClient_disconnect(client_, 0);
        MQTTClient_destroy(&client_);
    }

    // Hands on_message(topic, payload, arrival) each message that arrives
    // within `timeout_ms`, and the ones that follow at once; the library
    // acknowledges them.
    template <typename OnMessage>
    void poll(int timeout_ms, OnMessage&& on_message) {
        for (auto wait = static_cast<unsigned long>(timeout_ms);; wait = 0) {
            char* topic = nullptr;
            int topic_length = 0;
            MQTTClient_message* message = nullptr;
            const int rc = MQTTClient_receive(client_, &topic, &topic_length, &message, wait);
            if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_TOPICNAME_TRUNCATED)
                fail(std::string("the subscriber lost the broker: ") + MQTTClient_strerror(rc));
            if (message == nullptr) return;  // nothing more within the wait
            const auto arrival = Clock::now();
            const size_t length =
                topic_length > 0 ? static_cast<size_t>(topic_length) : std::strlen(topic);
            on_message(std::string_view(topic, length),
                       std::string_view(static_cast<const char*>(message->payload),
                                        static_cast<size_t>(message->payloadlen)),
                       arrival);
            MQTTClient_freeMessage(&message);
            MQTTClient_free(topic);
        }
    }

private:
    MQTTClient client_ = nullptr;
};

// ---------------------------------------------------------------- fleet

// Each relay's sensor: 10 KiB/s, handed over in one write every 50 ms as a
// serial driver would, of lines that name their relay, number and time.
constexpr auto kFleetInterval = std::chrono::milliseconds(50);
constexpr size_t kFleetLinesPerWrite = 8;
constexpr size_t kFleetLineBytes = 64;
static_assert(kFleetLineBytes <= kLongestLine);
// Relay K (from 1) publishes to bench/relay-K/rx; a wildcard stands for a
// whole level only.
constexpr std::string_view kFleetTopicStem = "bench/relay-";
constexpr std::string_view kFleetTopicEnd = "/rx";
constexpr std::string_view kFleetTopicFilter = "bench/+/rx";

// "07 0000123 t=000001234567 " (relay, number, microseconds since the
// load's start), then letters that move with the number, and a line feed.
std::string fleet_line(size_t relay, size_t number, long long micros) {
    char head[kFleetLineBytes];
    const int n = std::snprintf(head, sizeof head, "%02zu %07zu t=%012lld ", relay, number, micros);
    std::string line(head, static_cast<size_t>(n));
    for (size_t i = line.size(); i + 1 < kFleetLineBytes; ++i)
        line += static_cast<char>('a' + (number + i) % 26);
    line += '\n';
    return line;
}

// The stream of relay K's topic: K from 1 to the number of streams.
LineStream& stream_of_topic(std::vector<LineStream>& streams, std::string_view topic) {
    const auto unknown = [&] { fail("a message on a topic of no relay: " + std::string(topic)); };
    if (topic.substr(0, kFleetTopicStem.size()) != kFleetTopicStem) unknown();
    topic.remove_prefix(kFleetTopicStem.size());
    size_t relay = 0;
    size_t digits = 0;
    while (digits < topic.size() && std::isdigit(static_cast<unsigned char>(topic[digits])))
        relay = relay * 10 + static_cast<size_t>(topic[digits++] - '0');
    if (digits == 0 || topic.substr(digits) != kFleetTopicEnd || relay == 0 ||
        relay > streams.size())
        unknown();
    return streams[relay - 1];
}

double total_cpu_seconds(const std::vector<pid_t>& pids) {
    double total = 0;
    for (const pid_t pid : pids) total += cpu_seconds(pid);
    return total;
}

// Relays each fed by a sensor of its own (FEED, the device's end of its
// serial line), their lines taken either from one MQTT subscriber or from
// one WebSocket client per relay; the relays' CPU time while the sensors
// write, per MiB they pass on.
void run_fleet(uint16_t port, bool broker, long seconds,
               const std::vector<std::pair<const char*, pid_t>>& relays) {
    if (seconds == 0 || relays.empty()) fail("fleet needs seconds and relays");
    const size_t per_relay =
        static_cast<size_t>(seconds) * 1000 / kFleetInterval.count() * kFleetLinesPerWrite;
    std::vector<Sensor> sensors(relays.size());
    std::vector<pid_t> pids;
    for (size_t k = 0; k < relays.size(); ++k) {
        sensors[k].feed = open_feed(relays[k].first);
        sensors[k].log.count = per_relay;
        pids.push_back(relays[k].second);
    }
    std::vector<double> latencies_ms;
    latencies_ms.reserve(relays.size() * per_relay);

    std::vector<LineStream> topics;
    std::optional<MqttSubscriber> subscriber;
    std::vector<WsClient<LineCheck>> clients;
    Fd epoll;
    std::vector<char> buffer(kReceiveBlock);
    std::vector<const LineStream*> streams;
    if (broker) {
        topics.reserve(relays.size());
        for (size_t k = 0; k < relays.size(); ++k)
            topics.emplace_back(sensors[k].log, latencies_ms,
                                "relay " + std::to_string(k + 1) + ": ");
        for (const LineStream& t : topics) streams.push_back(&t);
        subscriber.emplace(port, kFleetTopicFilter);
    } else {
        // Relay K listens on PORT + K - 1.
        for (size_t k = 0; k < relays.size(); ++k) {
            auto one = open_clients<LineCheck>(static_cast<uint16_t>(port + k), 1, [&](size_t) {
                return LineCheck(sensors[k].log, latencies_ms, k + 1, false);
            });
            clients.push_back(std::move(one.front()));
        }
        epoll = watch_clients(clients);
        streams = streams_of(clients);
    }
    const auto poll = [&](int timeout_ms) {
        if (!broker) return read_ready_clients(epoll.fd, clients, buffer, timeout_ms);
        subscriber->poll(timeout_ms, [&](std::string_view topic, std::string_view payload,
                                         Clock::time_point arrival) {
            stream_of_topic(topics, topic).take(payload.data(), payload.size(), arrival);
        });
    };

    synchronise_lines(sensors, streams, poll);
    const double cpu_before = total_cpu_seconds(pids);
    const auto start = Clock::now();
    pace_lines(
        sensors, kFleetInterval, kFleetLinesPerWrite,
        [&](size_t k, size_t number, Clock::time_point at) {
            return fleet_line(
                k + 1, number,
                std::chrono::duration_cast<std::chrono::microseconds>(at - start).count());
        },
        streams, poll);
    const double elapsed = seconds_since(start);
    const double cpu = total_cpu_seconds(pids) - cpu_before;
    const double mib =
        static_cast<double>(relays.size() * per_relay * kFleetLineBytes) / (1024.0 * 1024.0);
    std::printf("relays=%zu way=%s seconds=%.3f mib=%.3f cpu_ms=%.0f cpu_ms_per_mib=%.2f",
                relays.size(), broker ? "mqtt" : "ws", elapsed, mib, cpu * 1000, cpu * 1000 / mib);
    print_latencies(latencies_ms);
    std::printf("\n");
}

// One publisher fed 2,000 lines/s, two 64-byte lines every millisecond as
// a serial driver hands them over, each line to be one message on
// bench/relay-1/rx: the relay's broker link, mosquitto_pub -l or a Python
// paho loop reading the same pseudo-terminal. Its CPU time per 1,000 lines.
constexpr auto kPublishInterval = std::chrono::milliseconds(1);
constexpr size_t kPublishLinesPerWrite = 2;
constexpr double kLinesPerFigure = 1000;

void run_publish(uint16_t port, long seconds, const char* feed_path, pid_t publisher) {
    if (seconds == 0) fail("publish needs seconds");
    std::vector<Sensor> sensors(1);
    sensors[0].feed = open_feed(feed_path);
    sensors[0].log.count =
        static_cast<size_t>(seconds) * 1000 / kPublishInterval.count() * kPublishLinesPerWrite;
    std::vector<double> latencies_ms;
    latencies_ms.reserve(sensors[0].log.count);
    std::vector<LineStream> topics;
    topics.emplace_back(sensors[0].log, latencies_ms, "publisher: ");
    const std::vector<const LineStream*> streams{&topics.front()};
    MqttSubscriber subscriber(port, kFleetTopicFilter);
    const auto poll = [&](int timeout_ms) {
        subscriber.poll(timeout_ms, [&](std::string_view topic, std::string_view payload,
                                        Clock::time_point arrival) {
            LineStream& stream = stream_of_topic(topics, topic);
            const size_t feed = payload.find('\n');
            if (feed != std::string_view::npos && feed + 1 != payload.size())
                fail("publisher: a message of more than one line");
            stream.take(payload.data(), payload.size(), arrival);
            // mosquitto_pub -l sends a line without its line feed.
            if (feed == std::string_view::npos) stream.take("\n", 1, arrival);
        });
    };
    synchronise_lines(sensors, streams, poll);
    const double cpu_before = cpu_seconds(publisher);
    const auto start = Clock::now();
    pace_lines(
        sensors, kPublishInterval, kPublishLinesPerWrite,
        [&](size_t, size_t number, Clock::time_point at) {
            return fleet_line(
                1, number,
                std::chrono::duration_cast<std::chrono::microseconds>(at - start).count());
        },
        streams, poll);
    const double elapsed = seconds_since(start);
    const double cpu = cpu_seconds(publisher) - cpu_before;
    const auto lines = static_cast<double>(sensors[0].log.count);
    std::printf("lines=%zu seconds=%.3f cpu_ms=%.0f cpu_ms_per_kline=%.2f", sensors[0].log.count,
                elapsed, cpu * 1000, cpu * 1000 * kLinesPerFigure / lines);
    print_latencies(latencies_ms);
    std::printf("\n");
}

void run_idle(uint16_t port, size_t count, pid_t server) {
    const long before = resident_kib(server);
    const std::vector<char> nothing;
    std::vector<StreamClient> clients = open_clients<StreamCheck>(
        port, count, [&](size_t i) { return StreamCheck(nothing, i, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMillis));
    const long after = resident_kib(server);
    std::printf("clients=%zu rss_before_kib=%ld rss_after_kib=%ld kib_per_client=%.2f\n", count,
                before, after, static_cast<double>(after - before) / static_cast<double>(count));
}

std::vector<char> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(std::string("cannot read ") + path);
    return std::vector<char>((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
}

// One HTTP/1.0 GET: the status must be 200 and the body, up to the end of
// the connection, exactly the expected bytes. Over TLS, `session` is offered
// when there is one and replaced by the newest this connection got; the
// answer is whether the server took the offer up.
bool get_once(uint16_t port, std::string_view request, std::span<const char> expected,
              std::vector<char>& block, Session* session = nullptr) {
    Link link = open_link(port, session);
    send_all(link, request);
    std::string body;
    const std::string head = read_head(link, body);
    if (head.rfind("HTTP/1.0 200 ", 0) != 0 && head.rfind("HTTP/1.1 200 ", 0) != 0) {
        fail("wrong status: " + head.substr(0, head.find('\r')));
    }
    if (body.size() > expected.size() ||
        std::memcmp(body.data(), expected.data(), body.size()) != 0) {
        fail("wrong body at its start");
    }
    size_t at = body.size();
    for (;;) {
        const ssize_t n = receive(link, block.data(), block.size());
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::string("receive: ") + std::strerror(errno));
        const auto got = static_cast<size_t>(n);
        if (got > expected.size() - at ||
            std::memcmp(block.data(), expected.data() + at, got) != 0) {
            fail("wrong body after byte " + std::to_string(at));
        }
        at += got;
    }
    if (at != expected.size())
        fail("short body: " + std::to_string(at) + " of " + std::to_string(expected.size()));
    return link.ssl && SSL_session_reused(link.ssl.get()) == 1;
}

void run_http(uint16_t port, const char* path, const char* expected_path, int concurrency,
              double seconds, bool resume) {
    const std::vector<char> expected = read_file(expected_path);
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    std::atomic<long> done{0};
    std::atomic<long> resumed{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < concurrency; ++i) {
        workers.emplace_back([&] {
            std::vector<char> block(kReceiveBlock);
            Session session;
            while (seconds_since(start) < seconds) {
                if (get_once(port, request, expected, block, resume ? &session : nullptr))
                    ++resumed;
                ++done;
            }
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed = seconds_since(start);
    const double mib =
        static_cast<double>(done) * static_cast<double>(expected.size()) / (1024.0 * 1024.0);
    std::printf("requests=%ld seconds=%.3f rate=%.1f mibs=%.1f", done.load(), elapsed,
                done / elapsed, mib / elapsed);
    if (tls_client != nullptr) {
        std::printf(
            " resumed=%ld resumed_pct=%.1f", resumed.load(),
            done > 0 ? 100.0 * static_cast<double>(resumed) / static_cast<double>(done) : 0.0);
    }
    std::printf("\n");
}

[[noreturn]] void usage() {
    std::fputs(
        "usage: loadclient upgrade PORT SECONDS [PID]\n"
        "       loadclient fanout PORT CLIENTS BYTES FEED PID\n"
        "       loadclient lines PORT CLIENTS LINES INTERVAL_MS FEED\n"
        "       loadclient fleet PORT mqtt|ws SECONDS FEED PID [FEED PID]...\n"
        "       loadclient publish PORT SECONDS FEED PID\n"
        "       loadclient idle PORT CLIENTS PID\n"
        "       loadclient http PORT PATH EXPECTED CONCURRENCY SECONDS\n"
        "       loadclient probe PORT PATH EXPECTED\n"
        "  with --tls CERT [--resume] before the load: over TLS, trusting CERT\n"
        "  with --binary (after those) before fanout or lines: binary messages only\n"
        "  with --console K (after those) before fanout or lines: K clients, spread\n"
        "    among the others, speak the console protocol; figures of both kinds\n",
        stderr);
    std::exit(2);
}

// What the options before the load need of it: http (--resume), or fanout
// or lines (--binary, --console).
struct LoadNeeds {
    bool http = false;
    bool stream = false;
};

// Takes the options before the load (--tls CERT [--resume], --binary,
// --console K, in that order): sets what they set and moves argc and argv
// past them.
LoadNeeds take_options(int& argc, char**& argv) {
    LoadNeeds needs;
    const auto take = [&](int words) {
        argc -= words;
        argv += words;
    };
    if (argc > 2 && std::string_view(argv[1]) == "--tls") {
        set_up_tls(argv[2]);
        take(2);
        if (argc > 1 && std::string_view(argv[1]) == "--resume") {
            needs.http = true;
            take(1);
        }
    }
    if (argc > 1 && std::string_view(argv[1]) == "--binary") {
        needs.stream = true;
        data_opcode = kOpBinary;
        take(1);
    }
    if (argc > 2 && std::string_view(argv[1]) == "--console") {
        needs.stream = true;
        console_clients = static_cast<size_t>(number(argv[2], "console clients"));
        take(2);
    }
    return needs;
}

}  // namespace

int main(int argc, char** argv) {
    const LoadNeeds needs = take_options(argc, argv);
    if (argc < 3) usage();
    raise_descriptor_limit();
    const std::string_view mode = argv[1];
    const auto port = static_cast<uint16_t>(number(argv[2], "port"));
    if (needs.http && mode != "http") usage();
    if (needs.stream && mode != "fanout" && mode != "lines") usage();
    if (mode == "upgrade" && (argc == 4 || argc == 5)) {
        run_upgrades(port, static_cast<double>(number(argv[3], "seconds")),
                     argc == 5 ? static_cast<pid_t>(number(argv[4], "pid")) : 0);
    } else if (mode == "fanout" && argc == 7) {
        run_fanout(port, static_cast<size_t>(number(argv[3], "clients")),
                   static_cast<size_t>(number(argv[4], "bytes")), argv[5],
                   static_cast<pid_t>(number(argv[6], "pid")));
    } else if (mode == "lines" && argc == 7) {
        run_lines(port, static_cast<size_t>(number(argv[3], "clients")),
                  static_cast<size_t>(number(argv[4], "lines")),
                  static_cast<int>(number(argv[5], "interval")), argv[6]);
    } else if (mode == "fleet" && argc >= 7 && argc % 2 == 1 &&
               (std::string_view(argv[3]) == "mqtt" || std::string_view(argv[3]) == "ws")) {
        std::vector<std::pair<const char*, pid_t>> relays;
        for (int i = 5; i < argc; i += 2)
            relays.emplace_back(argv[i], static_cast<pid_t>(number(argv[i + 1], "pid")));
        run_fleet(port, std::string_view(argv[3]) == "mqtt", number(argv[4], "seconds"), relays);
    } else if (mode == "publish" && argc == 6) {
        run_publish(port, number(argv[3], "seconds"), argv[4],
                    static_cast<pid_t>(number(argv[5], "pid")));
    } else if (mode == "idle" && argc == 5) {
        run_idle(port, static_cast<size_t>(number(argv[3], "clients")),
                 static_cast<pid_t>(number(argv[4], "pid")));
    } else if (mode == "http" && argc == 7) {
        run_http(port, argv[3], argv[4], static_cast<int>(number(argv[5], "concurrency")),
                 static_cast<double>(number(argv[6], "seconds")), needs.http);
    } else if (mode == "probe" && argc == 5) {
        const std::vector<char> expected = read_file(argv[4]);
        std::vector<char> block(kReceiveBlock);
        get_once(port, std::string("GET ") + argv[3] + " HTTP/1.0\r\n\r\n", expected, block);
    } else {
        usage();
    }
    return 0;
}
