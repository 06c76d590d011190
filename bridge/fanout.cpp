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

#include "base/console.h"
#include "websocket/Communicate.h"
#include "websocket/framing.h"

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

Encoding writes_of(const ws_client* c) { return versions::kTable[c->type].writes; }

bool speaks_console(const ws_client* c) { return c->protocol == CONSOLE; }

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

// Where the frame that begins at `at` ends; the frame is whole in the
// ring, before `head`.
uint64_t frame_end(const Stream& s, Encoding encoding, uint64_t at, uint64_t head) {
    const auto [first, second] = ring_bytes(s, at, head);
    if (encoding == Encoding::kTexts) {
        const void* end = std::memchr(first.data(), framing::kHybi00End, first.size());
        if (end != nullptr) return at + (static_cast<const char*>(end) - first.data()) + 1;
        end = std::memchr(second.data(), framing::kHybi00End, second.size());
        return at + first.size() + (static_cast<const char*>(end) - second.data()) + 1;
    }
    uint8_t header[FRAME_HEADER_OUT_MAX] = {};
    const size_t wanted = std::min<size_t>(sizeof header, first.size() + second.size());
    const size_t from_first = std::min(wanted, first.size());
    std::memcpy(header, first.data(), from_first);
    std::memcpy(header + from_first, second.data(), wanted - from_first);
    const uint8_t length = header[1] & framing::kLengthBits;
    if (length <= framing::kLongestShortLength) return at + 2 + length;
    const size_t digits = length == framing::kLength16 ? 2 : 8;
    uint64_t payload = 0;
    for (size_t i = 0; i < digits; ++i) payload = payload << 8 | header[2 + i];
    return at + 2 + digits + payload;
}

// The client's close frame, with a status code where its framing has one;
// none for a version without a close frame.
std::string close_frame_with(const ws_client* c, uint16_t status) {
    if (writes_of(c) != Encoding::kFrames) return std::string(versions::kTable[c->type].close);
    return {static_cast<char>(framing::kFin | framing::kClose), 2, static_cast<char>(status >> 8),
            static_cast<char>(status & 0xFF)};
}

void wake_own_thread(ws_client* c) {
    const uint64_t one = 1;
    if (c->sending.wake >= 0 && write(c->sending.wake, &one, sizeof one) < 0) {
        // The counter cannot overflow with one write per wait: nothing to do.
    }
}

// Nothing more goes to the client: its connection ends now.
void give_up_locked(ws_client* c) {
    c->sending.over = true;
    c->conn.shutdown();
}

// Ends the client's stream: what goes from now on is the rest of the frame
// it is in, then a close frame with `status`, within the grace time. A
// client whose frame was written over in the ring meanwhile cannot have it
// finished, and its connection ends at once. Its own thread is told.
void end_locked(ws_client* c, uint16_t status) {
    ws_sending& s = c->sending;
    if (s.cut || s.over) return;
    s.cut = true;
    s.end_by = net::deadline_in(kCloseGrace);
    s.control.clear();
    for (std::string& notice : s.notices) notice.clear();
    wake_own_thread(c);
    const std::string close = close_frame_with(c, status);
    if (s.before_sent < s.before.size()) {
        s.before += close;  // it holds whole frames
        return;
    }
    const Stream& stream = stream_for(c);
    std::string rest;
    if (s.boundary > s.sent) {
        if (stream.head.load() - s.sent > stream.capacity) return give_up_locked(c);
        const auto [first, second] = ring_bytes(stream, s.sent, s.boundary);
        rest.append(first.data(), first.size()).append(second.data(), second.size());
        // Written over while being copied: the frame cannot be finished.
        if (stream.head.load() - s.sent > stream.capacity) return give_up_locked(c);
    }
    s.before = std::move(rest) + close;
    s.before_sent = 0;
}

void report_cut_off(const ws_client* c, uint64_t behind) {
    base::console::linef(
        "Client %s:%d cut off: %llu KiB behind the stream (the lag allows %zu KiB)",
        c->client_ip.data(), c->peer_port, static_cast<unsigned long long>(behind / 1024),
        lag_bytes / 1024);
}

void cut_off(ws_client* c, uint64_t behind) {
    report_cut_off(c, behind);
    end_locked(c, kCutOffStatus);
}

// Every send to a client, under its send lock: what the socket took counts
// toward what the client was sent, at no cost beyond the addition.
net::Sent send_counted(ws_client* c, std::span<const char> first,
                       std::span<const char> second = {}) {
    const net::Sent sent = c->conn.send_now(first, second);
    c->sending.delivered += sent.count;
    return sent;
}

// Sends what the socket takes now of what goes before the stream; false
// when the rest must wait (or the connection failed).
bool send_before(ws_client* c) {
    ws_sending& s = c->sending;
    const net::Sent sent = send_counted(c, std::string_view(s.before).substr(s.before_sent));
    if (sent.status == net::Io::kFailed) s.over = true;
    s.before_sent += sent.count;
    if (s.before_sent < s.before.size()) return false;
    s.before.clear();
    s.before_sent = 0;
    return true;
}

// Sends the front of `bytes` that the socket takes now and drops it from
// them; false when the rest must wait (or the connection failed).
bool send_front(ws_client* c, std::string& bytes) {
    const net::Sent sent = send_counted(c, bytes);
    if (sent.status == net::Io::kFailed) c->sending.over = true;
    bytes.erase(0, sent.count);
    return bytes.empty();
}

// Over TLS the connection may keep a record the socket had no room for:
// with nothing more to send, it still waits for room to go. True when
// nothing is kept.
bool kept_bytes_sent(ws_client* c) {
    const net::Io kept = c->conn.flush_now();
    if (kept == net::Io::kFailed) c->sending.over = true;
    return kept != net::Io::kTimedOut;
}

// The close of an ended stream has gone: the peer reads the end after it.
bool close_sent(ws_client* c) {
    if (!kept_bytes_sent(c)) return false;
    c->sending.over = true;
    c->conn.shutdown_sending();
    return true;
}

// Sends the next part of the stream that the socket takes now; false when
// the rest must wait.
bool send_stream(ws_client* c, const Stream& stream, Encoding encoding) {
    ws_sending& s = c->sending;
    const auto [first, second] = ring_bytes(stream, s.sent, s.run_end);
    const net::Sent sent = send_counted(c, first, second);
    if (sent.status == net::Io::kFailed) s.over = true;
    if (sent.count == 0) return false;
    // The reader may have written over bytes while they were being sent:
    // a client that far behind had part of its stream lost, and goes at
    // once, since the frame it is in cannot be finished.
    if (const uint64_t behind = stream.head.load() - s.sent; behind > stream.capacity) {
        report_cut_off(c, behind);
        give_up_locked(c);
        return true;
    }
    s.sent += sent.count;
    // Most sends end a run, which ends at a boundary; only one cut short
    // walks the frames it passed.
    if (s.sent == s.run_end) s.boundary = s.sent;
    while (s.boundary < s.sent) s.boundary = frame_end(stream, encoding, s.boundary, s.run_end);
    return true;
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

void join_locked(ws_client* c, std::string before, bool replay) {
    make_rings_once();
    Stream& s = stream_for(c);
    ++s.users;
    const std::lock_guard guard(c->sending.lock);
    c->sending.sent = c->sending.run_end = c->sending.boundary =
        s.head.load(std::memory_order_relaxed);
    c->sending.before = std::move(before);
    c->sending.before_sent = 0;
    c->sending.replaying = replay;
}

void leave_locked(const ws_client* c) { --stream_for(c).users; }

void replay(ws_client* c, std::string frames) {
    ws_sending& s = c->sending;
    const std::lock_guard guard(s.lock);
    s.replaying = false;
    if (s.cut || s.over) return;
    if (s.before_sent < s.before.size()) {
        s.before += frames;
    } else {
        s.before = std::move(frames);
        s.before_sent = 0;
    }
}

namespace {

// Sends what the client may be sent now; true when nothing is left waiting.
bool push_locked(ws_client* c) {
    ws_sending& s = c->sending;
    const Encoding encoding = writes_of(c);
    const Stream& stream = stream_for(c);
    while (!s.over) {
        if (s.cut && net::Clock::now() >= s.end_by) {
            give_up_locked(c);
            break;
        }
        if (s.before_sent < s.before.size()) {
            if (!send_before(c)) return false;
            continue;
        }
        if (s.cut) return close_sent(c);
        if (s.replaying) return true;
        const uint64_t head = encoding == Encoding::kNone ? 0 : stream.head.load();
        if (head - s.sent > lag_bytes) {
            cut_off(c, head - s.sent);
            continue;
        }
        if (s.sent == s.run_end) {
            // The notices join the pongs once those are out: a notice
            // replaced later must not have begun to go.
            if (s.control.empty()) {
                for (std::string& notice : s.notices) s.control += std::exchange(notice, {});
            }
            if (!s.control.empty()) {
                if (!send_front(c, s.control)) return false;
                continue;
            }
            if (head == s.sent) return kept_bytes_sent(c);
            s.run_end = head;
        }
        if (!send_stream(c, stream, encoding)) return false;
    }
    return true;
}

}  // namespace

void push(ws_client* c) {
    ws_sending& s = c->sending;
    const std::lock_guard guard(s.lock);
    const bool was_waiting = s.waiting;
    s.waiting = !push_locked(c) && !s.over;
    // The client's own thread then waits for room as well as for its
    // client's bytes; it is woken once, when waiting begins.
    if (s.waiting && !was_waiting) wake_own_thread(c);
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

bool has_ended(ws_client* c) {
    const std::lock_guard guard(c->sending.lock);
    return c->sending.cut || c->sending.over;
}

}  // namespace

bool send_control(ws_client* c, std::string_view frame, net::Deadline deadline) {
    while (!queue_control(c, frame)) {
        push(c);
        if (has_ended(c)) return false;
        if (net::wait_until(c->conn.fd(), POLLOUT, deadline) != net::Io::kDone) return false;
    }
    push(c);
    return !has_ended(c);
}

void notify(ws_client* c, Notice kind, std::string_view event) {
    std::string frame;
    frame_message(Encoding::kFrames, framing::kText, event, frame);
    const std::lock_guard guard(c->sending.lock);
    if (c->sending.cut || c->sending.over) return;
    c->sending.notices[static_cast<size_t>(kind)] = std::move(frame);
}

void end_with(ws_client* c, uint16_t status) {
    {
        const std::lock_guard guard(c->sending.lock);
        end_locked(c, status);
    }
    push(c);
}

Ending ending(ws_client* c) {
    const ws_sending& s = c->sending;
    const std::lock_guard guard(c->sending.lock);
    return {s.cut || s.over, s.cut, s.over, s.waiting.load(), s.cut ? s.end_by : net::kNoDeadline};
}

void give_up(ws_client* c) {
    const std::lock_guard guard(c->sending.lock);
    if (!c->sending.over) give_up_locked(c);
}

void send_close(ws_client* c) {
    ws_sending& s = c->sending;
    const std::lock_guard guard(s.lock);
    if (s.cut || s.over || s.sent != s.run_end || s.before_sent < s.before.size()) return;
    const std::string_view frame = versions::kTable[c->type].close;
    if (!frame.empty()) send_counted(c, frame);
}

}  // namespace relay::fanout
