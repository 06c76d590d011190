#include "bridge/fanout.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "bridge/Communicate.h"
#include "bridge/framing.h"

namespace relay::fanout {

namespace {

using versions::Encoding;

// Room a ring keeps beyond the lag: the largest batch the serial reader
// hands over (32 packets of 1 KiB, each up to three times longer once
// repaired, and their headers) with ample spare, so that the bytes a client
// within the lag still needs are never written over.
constexpr size_t kRingMargin = 256 * 1024;

// Pongs waiting for a client's next frame boundary: a client that pings
// faster than it reads gets no more than this queued, and its thread waits
// (reading no more pings) until they are sent.
constexpr size_t kMaxWaitingControl = 2 * (kControlHeader + kControlPayloadMax);

// One encoding's stream: a ring of its most recent bytes and how many bytes
// the stream has had in all. Only the serial reader writes it, under the
// list lock; anyone reads the bytes before `head`.
struct Stream {
    std::unique_ptr<char[]> ring;
    size_t capacity = 0;
    std::atomic<uint64_t> head{0};
    int32_t users = 0;   // listed clients sent this encoding; under the list lock
    std::string framed;  // the batch being framed; the serial reader's alone
};

size_t lag_bytes = kDefaultLagKiB * 1024;
// Indexed by Encoding (kNone's stays empty), then the console protocol's:
// frames too, but of the device's raw bytes, with its events among them.
std::array<Stream, 4> streams;
constexpr size_t kConsoleStream = 3;

Stream& stream_of(Encoding encoding) { return streams[static_cast<size_t>(encoding)]; }
Stream& console_stream() { return streams[kConsoleStream]; }

Encoding writes_of(const ws_client* c) {
    return c->headers != nullptr ? versions::kTable[c->headers->type].writes : Encoding::kNone;
}

bool speaks_console(const ws_client* c) {
    return c->headers != nullptr && c->headers->protocol == CONSOLE;
}

Stream& stream_for(const ws_client* c) {
    return speaks_console(c) ? console_stream() : stream_of(writes_of(c));
}

// The ring's bytes from `from` to `to`, as the one or two pieces the ring
// holds them in.
std::pair<std::span<const char>, std::span<const char>> ring_bytes(const Stream& s, uint64_t from,
                                                                   uint64_t to) {
    const size_t start = static_cast<size_t>(from % s.capacity);
    const size_t count = static_cast<size_t>(to - from);
    const size_t first = std::min(count, s.capacity - start);
    return {{s.ring.get() + start, first}, {s.ring.get(), count - first}};
}

void append(Stream& s, std::string_view bytes) {
    const uint64_t head = s.head.load(std::memory_order_relaxed);
    const size_t start = static_cast<size_t>(head % s.capacity);
    const size_t first = std::min(bytes.size(), s.capacity - start);
    std::memcpy(s.ring.get() + start, bytes.data(), first);
    std::memcpy(s.ring.get(), bytes.data() + first, bytes.size() - first);
    s.head.store(head + bytes.size(), std::memory_order_release);
}

// The client's close frame, with a status code where its framing has one;
// none for a version without a close frame.
std::string close_frame_with(const ws_client* c, uint16_t status) {
    if (writes_of(c) != Encoding::kFrames)
        return std::string(c->headers != nullptr ? versions::kTable[c->headers->type].close : "");
    return {static_cast<char>(framing::kFin | framing::kClose), 2, static_cast<char>(status >> 8),
            static_cast<char>(status & 0xFF)};
}

// Nothing more is sent to the client: it gets a close frame with `status`
// where its stream is at a frame boundary and its socket has room, and its
// connection ends, so that its own thread takes it out of the list.
void end_locked(ws_client* c, uint16_t status) {
    ws_sending& s = c->sending;
    const bool at_boundary = s.sent == s.run_end && s.before.empty();
    const std::string frame = close_frame_with(c, status);
    if (!s.cut && at_boundary && !frame.empty()) c->conn.send_now(frame);
    s.cut = true;
    c->conn.shutdown();
}

void cut_off(ws_client* c, uint64_t behind) {
    std::printf("Client %s:%d cut off: %llu KiB behind the stream (the lag allows %zu KiB)\r\n",
                c->client_ip.data(), c->peer_port, static_cast<unsigned long long>(behind / 1024),
                lag_bytes / 1024);
    std::fflush(stdout);
    end_locked(c, kCutOffStatus);
}

// Sends the front of `bytes` that the socket takes now and drops it from
// them; false when the rest must wait (or the connection failed).
bool send_front(ws_client* c, std::string& bytes) {
    const net::Sent sent = c->conn.send_now(bytes);
    if (sent.status == net::Io::kFailed) c->sending.cut = true;
    bytes.erase(0, sent.count);
    return bytes.empty();
}

}  // namespace

void set_lag(size_t bytes) {
    lag_bytes = bytes;
    for (Stream& s : streams) {
        // Written only as the stream comes; unused pages cost nothing.
        s.capacity = bytes + kRingMargin;
        s.ring.reset(new char[s.capacity]);
        s.head = 0;
    }
}

namespace {

// The rings of the default lag, for a relay whose entry set none.
void make_rings_once() {
    if (stream_of(Encoding::kFrames).ring == nullptr) set_lag(lag_bytes);
}

}  // namespace

void publish_locked(const websocket_text* texts, const websocket_text* raw, size_t count,
                    framing::Opcode opcode) {
    make_rings_once();
    for (const Encoding encoding : {Encoding::kFrames, Encoding::kTexts}) {
        Stream& s = stream_of(encoding);
        if (s.users == 0) continue;
        s.framed.clear();
        for (size_t i = 0; i < count; ++i)
            frame_message(encoding, opcode, {texts[i].data, texts[i].len}, s.framed);
        append(s, s.framed);
    }
    Stream& console = console_stream();
    if (console.users == 0) return;
    console.framed.clear();
    for (size_t i = 0; i < count; ++i)
        frame_message(Encoding::kFrames, framing::kBinary, {raw[i].data, raw[i].len},
                      console.framed);
    append(console, console.framed);
}

void publish_event_locked(std::string_view event) {
    make_rings_once();
    Stream& console = console_stream();
    if (console.users == 0) return;
    console.framed.clear();
    frame_message(Encoding::kFrames, framing::kText, event, console.framed);
    append(console, console.framed);
}

void join_locked(ws_client* c, std::string before) {
    make_rings_once();
    Stream& s = stream_for(c);
    ++s.users;
    const std::lock_guard guard(c->sending.lock);
    c->sending.sent = c->sending.run_end = s.head.load(std::memory_order_relaxed);
    c->sending.before = std::move(before);
}

void leave_locked(const ws_client* c) { --stream_for(c).users; }

namespace {

// Over TLS the connection may keep a record the socket had no room for:
// with nothing more to send, it still waits for room to go. True when
// nothing is kept.
bool kept_bytes_sent(ws_client* c) {
    const net::Io kept = c->conn.flush_now();
    if (kept == net::Io::kFailed) c->sending.cut = true;
    return kept != net::Io::kTimedOut;
}

// Sends what the client may be sent now; true when nothing is left waiting.
bool push_locked(ws_client* c) {
    ws_sending& s = c->sending;
    const Encoding encoding = writes_of(c);
    const Stream& stream = stream_for(c);
    while (!s.cut) {
        if (!s.before.empty()) {
            if (!send_front(c, s.before)) return false;
            continue;
        }
        const uint64_t head = encoding == Encoding::kNone ? 0 : stream.head.load();
        if (head - s.sent > lag_bytes) {
            cut_off(c, head - s.sent);
            return true;
        }
        if (s.sent == s.run_end) {
            if (!s.control.empty()) {
                if (!send_front(c, s.control)) return false;
                continue;
            }
            if (head == s.sent) return kept_bytes_sent(c);
            s.run_end = head;
        }
        const auto [first, second] = ring_bytes(stream, s.sent, s.run_end);
        const net::Sent sent = c->conn.send_now(first, second);
        if (sent.status == net::Io::kFailed) s.cut = true;
        if (sent.count == 0) return false;
        // The reader may have written over bytes while they were being sent:
        // a client that far behind had part of its stream lost, and goes.
        const uint64_t after = stream.head.load();
        if (after - s.sent > stream.capacity) {
            cut_off(c, after - s.sent);
            return true;
        }
        s.sent += sent.count;
    }
    return true;
}

}  // namespace

void push(ws_client* c) {
    ws_sending& s = c->sending;
    const std::lock_guard guard(s.lock);
    const bool was_waiting = s.waiting;
    s.waiting = !push_locked(c) && !s.cut;
    // The client's own thread then waits for room as well as for its
    // client's bytes; it is woken once, when waiting begins.
    if (s.waiting && !was_waiting && s.wake >= 0) {
        const uint64_t one = 1;
        if (write(s.wake, &one, sizeof one) < 0) {
            // The counter cannot overflow with one write per wait: nothing to do.
        }
    }
}

void push_stream(ws_client* c) {
    {
        ws_sending& s = c->sending;
        const std::lock_guard guard(s.lock);
        if (s.waiting && !s.cut) {
            const uint64_t head = stream_for(c).head.load();
            if (head - s.sent > lag_bytes) cut_off(c, head - s.sent);
            return;
        }
    }
    push(c);
}

namespace {

// Queues a control frame for the next frame boundary; false when the queue
// is full.
bool queue_control(ws_client* c, std::string_view frame) {
    const std::lock_guard guard(c->sending.lock);
    if (c->sending.control.size() + frame.size() > kMaxWaitingControl) return false;
    c->sending.control.append(frame);
    return true;
}

bool is_cut(ws_client* c) {
    const std::lock_guard guard(c->sending.lock);
    return c->sending.cut;
}

}  // namespace

bool send_control(ws_client* c, std::string_view frame, net::Deadline deadline) {
    while (!queue_control(c, frame)) {
        push(c);
        if (is_cut(c)) return false;
        if (net::wait_until(c->conn.fd(), POLLOUT, deadline) != net::Io::kDone) return false;
    }
    push(c);
    return !is_cut(c);
}

void end_with(ws_client* c, uint16_t status) {
    const std::lock_guard guard(c->sending.lock);
    end_locked(c, status);
}

void send_close(ws_client* c) {
    ws_sending& s = c->sending;
    const std::lock_guard guard(s.lock);
    if (s.cut || s.sent != s.run_end || !s.before.empty()) return;
    const std::string_view frame =
        c->headers != nullptr ? versions::kTable[c->headers->type].close : std::string_view{};
    if (!frame.empty()) c->conn.send_now(frame);
}

}  // namespace relay::fanout
