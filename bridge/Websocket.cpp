#include "bridge/Websocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.h"
#include "bridge/admission.h"
#include "bridge/fanout.h"
#include "bridge/history.h"
#include "bridge/record.h"
#include "bridge/writer.h"
#include "net/tls.h"
#include "websocket/Communicate.h"
#include "websocket/Handshake.h"
#include "websocket/versions.h"

namespace relay {

using versions::Encoding;

ws_list* websocket_list = nullptr;
std::chrono::milliseconds websocket_receive_budget = kReceiveBudget;

namespace {
websocket_text_sink text_sink = nullptr;
websocket_request_sink request_sink = nullptr;
// The port's state as console clients last heard it; under the list lock.
console_protocol::PortState port_state = console_protocol::PortState::kClosed;
// The opcode of the device's packets: text, or binary with --binary.
framing::Opcode packet_opcode = framing::kText;

// What the texts being received for the sink may hold together: without a
// bound, each connection's 1 MiB message times the connection cap is more
// than a board has.
constexpr uint64_t kMessageBudgetBytes = 16 * 1024 * 1024;
// One address holds at most this part of the budget, however many
// connections it opens: the others keep three quarters of it for their
// commands.
constexpr uint64_t kAddressShareParts = 4;
MessageBudget message_budget{{0}, kMessageBudgetBytes, kMessageBudgetBytes / kAddressShareParts};

// What each address's texts hold of the budget. A share lives while a
// client of its address holds it; the entry goes with the last holder.
std::mutex shares_lock;
std::map<net::PeerAddress, std::weak_ptr<std::atomic<uint64_t>>> shares;

std::shared_ptr<std::atomic<uint64_t>> share_of(const net::PeerAddress& address) {
    const std::lock_guard guard(shares_lock);
    std::weak_ptr<std::atomic<uint64_t>>& entry = shares[address];
    if (std::shared_ptr<std::atomic<uint64_t>> held = entry.lock()) return held;
    std::shared_ptr<std::atomic<uint64_t>> share(
        new std::atomic<uint64_t>(0), [address](std::atomic<uint64_t>* gone) {
            {
                const std::lock_guard guard(shares_lock);
                // A new share of the address may have taken the entry already.
                const auto found = shares.find(address);
                if (found != shares.end() && found->second.expired()) shares.erase(found);
            }
            delete gone;
        });
    entry = share;
    return share;
}

// Each client's kernel send buffer: a stalled client holds at most this
// besides the lag (the kernel counts twice the figure, for its records).
// 128 KiB takes a whole batch of the fastest line at once and keeps the
// fan-out's throughput; the kernel's own ceiling would be 4 MiB a client.
constexpr int kSendBufferBytes = 128 * 1024;

// The certificate of new clients' handshakes; tls_lock guards the pointer
// only, taken alone, by service threads starting and the signal thread on
// SIGHUP. A session keeps the context it began with alive.
std::mutex tls_lock;
std::shared_ptr<const net::TlsContext> tls_context;

std::shared_ptr<const net::TlsContext> current_tls() {
    const std::lock_guard guard(tls_lock);
    return tls_context;
}

// --writers one: who holds the keyboard. writer_lock guards the keyboard
// only, taken alone for a decision or a copy of the holder, never across a
// send. telling_lock lets one thread at a time tell the clients who holds
// it, so that the last told is the latest (see tell_writer).
bool one_writer = false;
std::mutex writer_lock;
writer::Keyboard keyboard;
std::mutex telling_lock;

}  // namespace

void websocket_set_text_sink(websocket_text_sink sink) { text_sink = sink; }

void websocket_set_request_sink(websocket_request_sink sink) { request_sink = sink; }

void websocket_send_binary() { packet_opcode = framing::kBinary; }

void websocket_set_writers(bool one, std::chrono::seconds idle) {
    one_writer = one;
    keyboard = writer::Keyboard(idle);
}

void websocket_set_tls(std::shared_ptr<const net::TlsContext> context) {
    const std::lock_guard guard(tls_lock);
    tls_context = std::move(context);
}

// ---------------------------------------------------------------- records

ws_client* websocket_client_new(int sock, const sockaddr_storage& peer, int port, int hostallow) {
    auto* n = new (std::nothrow) ws_client;
    if (n == nullptr) return nullptr;
    n->hostallow = hostallow;
    n->port = port;
    n->peer_port = net::peer_port_of(peer);
    n->peer_address = net::peer_address_of(peer);
    n->client_ip = net::to_text(n->peer_address);
    n->conn = net::Connection(sock);
    return n;
}

// ---------------------------------------------------------------- list

ws_list* websocket_list_new() {
    auto* l = new (std::nothrow) ws_list;
    // Without its list the relay cannot run at all.
    if (l == nullptr) std::exit(1);
    return l;
}

void websocket_list_append_locked(ws_list* l, ws_client* n) {
    if (l->first == nullptr) {
        l->first = n;
    } else {
        l->last->next = n;
    }
    l->last = n;
    l->len++;
    l->joined.notify_all();
}

int websocket_list_remove(ws_list* l, ws_client* r) {
    std::unique_lock guard(l->lock);
    if (r == nullptr) return 0;
    ws_client* before = nullptr;
    for (ws_client* c = l->first; c != nullptr; before = c, c = c->next) {
        if (c != r) continue;
        (before == nullptr ? l->first : before->next) = c->next;
        if (l->last == c) l->last = before;
        l->len--;
        // A thread still pushing its bytes finishes first: whoever removed
        // it may close it right after.
        l->unpinned.wait(guard, [r] { return r->sending.pins == 0; });
        fanout::leave_locked(r);
        return 1;
    }
    return 0;
}

void websocket_init() { websocket_list = websocket_list_new(); }

// Shutdown of the running relay. The clients' service threads may still be
// blocked reading their own records, so nothing is freed and no descriptor is
// closed here: every listed client gets its close frame and its connection
// shut down, and the list is emptied. Each service thread then sees end of
// stream, finds its client no longer listed (websocket_list_remove returns 0)
// and ends; the process exits right after.
void websocket_cleanup() {
    if (websocket_list == nullptr) return;
    const std::lock_guard guard(websocket_list->lock);
    for (ws_client* c = websocket_list->first; c != nullptr; c = c->next) {
        websocket_closeframe(c, CLOSE_SHUTDOWN);
        c->conn.shutdown();
        fanout::leave_locked(c);
    }
    websocket_list->first = nullptr;
    websocket_list->last = nullptr;
    websocket_list->len = 0;
}

int websocket_get_list_length() {
    const std::lock_guard guard(websocket_list->lock);
    return websocket_list->len;
}

void websocket_wait_for_client() {
    std::unique_lock guard(websocket_list->lock);
    websocket_list->joined.wait(guard, [] { return websocket_list->len > 0; });
}

namespace {

// Takes every listed client that `wanted` picks and pins it, so that it
// stays in the list while its bytes are pushed without the lock.
template <class Wanted>
void pin_locked(std::vector<ws_client*>& pinned, Wanted wanted) {
    pinned.clear();
    for (ws_client* c = websocket_list->first; c != nullptr; c = c->next) {
        if (!wanted(c)) continue;
        ++c->sending.pins;
        pinned.push_back(c);
    }
}

// Does `act` for each pinned client without the list lock, then lets them
// go.
template <class Act>
void unpin_after(std::vector<ws_client*>& pinned, Act act) {
    for (ws_client* c : pinned) act(c);
    const std::lock_guard guard(websocket_list->lock);
    for (ws_client* c : pinned) {
        if (--c->sending.pins == 0) websocket_list->unpinned.notify_all();
    }
}

// Pushes the pinned clients' bytes, then lets them go.
void push_and_unpin(std::vector<ws_client*>& pinned) { unpin_after(pinned, fanout::push_stream); }

}  // namespace

int websocket_list_multicast_texts(const websocket_text* texts, const websocket_text* raw,
                                   size_t count) {
    // Only the serial reader multicasts; the set keeps its capacity.
    static std::vector<ws_client*> pinned;
    {
        const std::lock_guard guard(websocket_list->lock);
        for (size_t i = 0; i < count; ++i) history_keep(raw[i].data, raw[i].len);
        if (websocket_list->first == nullptr) return -1;
        fanout::publish_locked(texts, raw, count, packet_opcode);
        pin_locked(pinned, [](const ws_client*) { return true; });
    }
    push_and_unpin(pinned);
    return 0;
}

void websocket_port_changed(console_protocol::PortState state) {
    // Only the serial reader tells; the set keeps its capacity.
    static std::vector<ws_client*> pinned;
    {
        const std::lock_guard guard(websocket_list->lock);
        port_state = state;
        fanout::publish_event_locked(console_protocol::port_event(state));
        pin_locked(pinned, [](const ws_client* c) { return c->protocol == CONSOLE; });
    }
    push_and_unpin(pinned);
}

// ---------------------------------------------------------------- keyboard

namespace {

writer::ClientId id_of(const ws_client* c) { return reinterpret_cast<writer::ClientId>(c); }

// A request or a write refused: why, and who holds the keyboard when that
// is why.
struct Refused {
    std::string why;
    std::optional<console_protocol::Holder> holder;
};

// The client as a holder of the keyboard: its user and its address.
console_protocol::Holder identity_of(const ws_client* c) {
    const std::string_view ip = c->client_ip.data();
    const bool v6 = ip.find(':') != std::string_view::npos;
    std::string address = v6 ? "[" + std::string(ip) + "]" : std::string(ip);
    return {c->user.empty() ? std::nullopt : std::optional<std::string>(c->user),
            address + ":" + std::to_string(c->peer_port)};
}

// The writer event for `c`: who holds the keyboard, and whether it does.
std::string writer_event_for(const ws_client* c) {
    const std::lock_guard guard(writer_lock);
    return console_protocol::writer_event(keyboard.holder(), keyboard.holds(id_of(c)));
}

// Tells every console client who holds the keyboard now, each through its
// own stream (a notice replacing one it was not sent yet). One teller at a
// time, each reading the holder after the change it tells: whoever tells
// last tells the latest.
void tell_writer() {
    std::vector<ws_client*> pinned;
    {
        const std::lock_guard telling(telling_lock);
        {
            const std::lock_guard guard(websocket_list->lock);
            pin_locked(pinned, [](const ws_client* c) { return c->protocol == CONSOLE; });
        }
        for (ws_client* c : pinned) fanout::notify(c, fanout::Notice::kWriter, writer_event_for(c));
    }
    unpin_after(pinned, fanout::push);
}

// A client that leaves, or may no longer write, gives the keyboard back.
void leave_keyboard(const ws_client* c) {
    if (!one_writer) return;
    bool changed = false;
    {
        const std::lock_guard guard(writer_lock);
        changed = keyboard.leave(id_of(c));
    }
    if (changed) tell_writer();
}

// Under --writers one, the refusal of a write (bytes or a request) by a
// client that does not hold the keyboard; none when it may write. A
// holder's write starts its idle time again.
std::optional<Refused> write_refusal(const ws_client* c) {
    if (!one_writer) return std::nullopt;
    writer::Decision d{};
    std::optional<console_protocol::Holder> holder;
    {
        const std::lock_guard guard(writer_lock);
        d = keyboard.write(id_of(c), writer::Clock::now());
        holder = keyboard.holder();
    }
    if (d.changed) tell_writer();
    if (d.outcome == writer::Outcome::kYours) return std::nullopt;
    return Refused{std::string(holder ? console_protocol::kHeld : console_protocol::kTakeFirst),
                   holder};
}

// Carries out a take or a release; none when done, else why not.
std::optional<Refused> keyboard_refusal(const ws_client* c,
                                        const console_protocol::Request& request) {
    if (!one_writer) return Refused{std::string(console_protocol::kEveryoneWrites), std::nullopt};
    const bool take = std::holds_alternative<console_protocol::Take>(request);
    writer::Decision d{};
    std::optional<console_protocol::Holder> holder;
    {
        const std::lock_guard guard(writer_lock);
        d = take ? keyboard.take(id_of(c), identity_of(c), writer::Clock::now())
                 : keyboard.release(id_of(c));
        holder = keyboard.holder();
    }
    if (d.changed) tell_writer();
    if (d.outcome == writer::Outcome::kYours || d.outcome == writer::Outcome::kFree)
        return std::nullopt;
    return Refused{std::string(take ? console_protocol::kHeld : console_protocol::kNotHeld),
                   holder};
}

// A holder idle past its time loses the keyboard, and everyone hears of it.
void expire_idle_holder() {
    if (!one_writer) return;
    bool changed = false;
    {
        const std::lock_guard guard(writer_lock);
        changed = keyboard.expire(writer::Clock::now());
    }
    if (changed) tell_writer();
}

// A signed-in client whose user is gone from the password file, or whose
// line changed, is closed with the policy status; one made watch-only
// writes no more (and gives the keyboard back).
void hold_to_standing(ws_client* c, auth::Standing standing) {
    const char* const user = c->user.c_str();
    switch (standing) {
        case auth::Standing::kSame:
            return;
        case auth::Standing::kGone:
        case auth::Standing::kChanged:
            base::console::linef(
                "User %s at %s:%d %s the password file: connection closed", user,
                c->client_ip.data(), c->peer_port,
                standing == auth::Standing::kGone ? "is no longer in" : "has another line in");
            fanout::end_with(c, fanout::kCutOffStatus);
            return;
        case auth::Standing::kNowWatch:
            if (c->watch_only.exchange(true)) return;
            base::console::linef("User %s at %s:%d may only watch now: it writes no more", user,
                                 c->client_ip.data(), c->peer_port);
            leave_keyboard(c);
            if (c->protocol == CONSOLE)
                fanout::notify(c, fanout::Notice::kHello,
                               console_protocol::hello_event(false, one_writer));
            fanout::push(c);
            return;
    }
}

// Holds every signed-in client to the password file, when it changed.
void check_signed_in_users() {
    static uint64_t seen = 0;  // the watch's own
    const std::shared_ptr<const auth::Users> users = admission_users_if_changed(seen);
    if (users == nullptr) return;
    std::vector<ws_client*> pinned;
    {
        const std::lock_guard guard(websocket_list->lock);
        pin_locked(pinned, [](const ws_client* c) { return !c->user.empty(); });
    }
    unpin_after(pinned,
                [&users](ws_client* c) { hold_to_standing(c, users->standing(c->user, c->line)); });
}

}  // namespace

void* websocket_watch(void* /*unused*/) {
    for (;;) {
        std::this_thread::sleep_for(kWatchInterval);
        expire_idle_holder();
        check_signed_in_users();
    }
}

// ---------------------------------------------------------------- service

namespace {

// One receive while the request is collected.
constexpr size_t kRequestReceive = 8192;
// A first receive with this few bytes before a NUL is a TLS handshake, not
// a request line.
constexpr size_t kShortestRequestStart = 13;
// One receive of a client's messages takes at most this much; what a message
// leaves of it is carried to the next.
constexpr size_t kFrameReceiveArea = 8192;

// The thread's result after its client was refused.
void* const kRefused = reinterpret_cast<void*>(1);

// Holds off cancellation of the calling thread for the lifetime of the
// guard, then restores the state it found.
class CancelHold {
public:
    CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &before_); }
    ~CancelHold() { pthread_setcancelstate(before_, nullptr); }
    CancelHold(const CancelHold&) = delete;
    CancelHold& operator=(const CancelHold&) = delete;

private:
    int before_ = PTHREAD_CANCEL_ENABLE;
};

// Keeps the bytes after a message for the next one.
bool keep_following_bytes(ws_message* m, std::string_view bytes) {
    try {
        m->next.assign(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Bytes that came after the request begin the client's first message.
bool keep_first_bytes(ws_client* client, std::string_view bytes) {
    if (bytes.empty()) return true;
    client->message.reset(new (std::nothrow) ws_message);
    return client->message != nullptr && keep_following_bytes(client->message.get(), bytes);
}

// Receives the request into the client's request record within the receive
// budget, which runs from the start of the client's thread, right after its
// accept; the parser says when it is whole. The receive area is on the heap
// and goes with the handshake, so that no page of the thread's stack is
// touched for it. Null when the request is whole, else why the client goes.
const Refusal* collect_request(ws_client* client, ws_header& request, net::Deadline deadline) {
    const std::unique_ptr<char[]> area(new (std::nothrow) char[kRequestReceive]);
    if (area == nullptr) return &refusals::kNoMemory;
    for (bool first = true;; first = false) {
        const net::Received got =
            client->conn.receive(std::span<char>(area.get(), kRequestReceive), deadline);
        if (got.status == net::Io::kTimedOut) return &refusals::kTooSlow;
        const bool ended = got.status != net::Io::kDone;
        const size_t count = ended ? 0 : got.count;
        // A TLS hello to the plain relay; over TLS the bytes are the request's.
        if (first && !ended && !client->conn.encrypted() &&
            strnlen(area.get(), count) <= kShortestRequestStart)
            return &refusals::kTlsRequest;
        const RequestResult r = parseHeaders(&request, area.get(), count, ended);
        if (r.event == RequestEvent::kRefused) return r.refusal;
        if (r.event == RequestEvent::kNeedMore) continue;
        if (keep_first_bytes(client, {area.get() + r.consumed, count - r.consumed})) return nullptr;
        return &refusals::kNoMemory;
    }
}

// Speaks TLS with the client when the relay has a certificate; false when
// the handshake failed, which the console hears of in one line.
bool start_tls(ws_client* client, net::Deadline deadline) {
    const std::shared_ptr<const net::TlsContext> context = current_tls();
    if (context == nullptr) return true;
    std::string failure;
    if (client->conn.start_tls(*context, deadline, failure)) return true;
    base::console::partf("\nTLS handshake with %s port %d failed: %s\n", client->client_ip.data(),
                         client->peer_port, failure.c_str());
    return false;
}

// Checks the whole request in the order the relay always has: the host
// rule, then what the request's version needs, then whether that version
// can take the relay's frames. Null when the client may be answered, else
// why it goes.
const Refusal* check_request(const ws_client* client, ws_header& request) {
    if (!hostAccepted(client->hostallow, client->peer_address, request))
        return &refusals::kForeignHost;
    if (const Refusal* why = validateRequest(&request)) return why;
    if (packet_opcode == framing::kBinary &&
        versions::kTable[request.type].reads == Encoding::kTexts)
        return &refusals::kNoBinaryFrames;
    return nullptr;
}

// ---- the console's record of each client (record.h)

record::Who who_of(const ws_client* c) { return {c->client_ip.data(), c->peer_port, c->user}; }

void note_joined(ws_client* c) {
    c->track.joined = record::Clock::now();
    base::console::line(record::joined_line(who_of(c), c->type, c->protocol));
}

// A message that went to the device, within its sender's rate of lines.
void note_write(ws_client* c, const char* bytes, uint64_t len) {
    const record::WriteTurn turn = record::write_turn(c->track.writes, record::Clock::now());
    if (turn.hidden_before != 0)
        base::console::line(record::hidden_line(who_of(c), turn.hidden_before));
    if (turn.show)
        base::console::line(
            record::write_line(who_of(c), std::string_view(bytes, static_cast<size_t>(len))));
}

void note_request(const ws_client* c, const console_protocol::Request& request,
                  const std::optional<std::string>& refusal) {
    base::console::line(record::request_line(who_of(c), console_protocol::do_of(request), refusal));
}

// The client leaves the list: its writes not yet told, and the leave line.
void note_left(ws_client* c, ws_connection_close end, bool ended_by_relay) {
    if (const uint64_t hidden = record::hidden_at_leave(c->track.writes))
        base::console::line(record::hidden_line(who_of(c), hidden));
    uint64_t delivered = 0;
    {
        const std::lock_guard guard(c->sending.lock);
        delivered = c->sending.delivered;
    }
    base::console::line(record::left_line(who_of(c), record::Clock::now() - c->track.joined,
                                          delivered, record::why_left(end, ended_by_relay)));
}

void add_event(std::string_view event, std::string& frames) {
    frame_message(Encoding::kFrames, framing::kText, event, frames);
}

// What a console client is sent before the stream: hello, who holds the
// keyboard (under --writers one: `writer`, the event), the port's state
// when it joined, and the history it joined after, bracketed by their
// events, so that `live` falls exactly between the last byte replayed and
// the first sent live.
std::string console_opening(ws_type type, bool may_write, std::string_view writer,
                            console_protocol::PortState port, const HistorySnapshot& kept) {
    std::string frames;
    add_event(console_protocol::hello_event(may_write, one_writer), frames);
    if (!writer.empty()) add_event(writer, frames);
    add_event(console_protocol::port_event(port), frames);
    if (kept.bytes > 0) {
        add_event(console_protocol::history_event(kept.bytes), frames);
        frames += history_frames(kept, type, framing::kBinary);
    }
    add_event(console_protocol::live_event(), frames);
    return frames;
}

// Answers the request and lists the client. The response and the replay of
// the kept history go before the client's stream, which it joins at the
// list's current end: the snapshot of the history (and for a console client
// the port's state) and the joining are one step under the list lock, so a
// client that gets its response gets every packet read after it, and a
// packet is either replayed or sent live, never both. The replay is framed
// after the lock is let go: the serial reader never waits for it, and the
// client's stream waits for it instead.
void list_client(ws_client* client, const ws_header& request) {
    std::string before = handshakeResponse(&request);
    // Answered: what the relay reads of the request from now on is its
    // version and subprotocol.
    client->type = request.type;
    client->protocol = request.protocol;
    const bool console = client->protocol == CONSOLE;
    HistorySnapshot kept;
    console_protocol::PortState port = console_protocol::PortState::kClosed;
    {
        const std::lock_guard guard(websocket_list->lock);
        if (history_enabled()) kept = history_snapshot();
        port = port_state;
        websocket_list_append_locked(websocket_list, client);
        fanout::join_locked(client, std::move(before), console || !kept.empty());
    }
    if (console) {
        const bool may_write = text_sink != nullptr && !client->watch_only;
        // Read once listed: a change from now on is also told to it.
        const std::string writer = one_writer ? writer_event_for(client) : "";
        fanout::replay(client, console_opening(client->type, may_write, writer, port, kept));
    } else if (!kept.empty()) {
        fanout::replay(client, history_frames(kept, client->type, packet_opcode));
    }
    fanout::push(client);
    note_joined(client);
}

// Why a well-formed request is refused, or nothing once it was carried
// out, which the request sink waits for (this thread holds nothing
// meanwhile). The keyboard's requests are the relay's own; the device's go
// only from the keyboard's holder under --writers one.
std::optional<Refused> refusal_of(const ws_client* client,
                                  const console_protocol::Request& request) {
    if (request_sink == nullptr) return Refused{std::string(console_protocol::kNoWrites), {}};
    if (client->watch_only) return Refused{std::string(console_protocol::kWatchOnly), {}};
    const std::optional<serial::Request> device = console_protocol::for_device(request);
    if (!device) return keyboard_refusal(client, request);
    if (std::optional<Refused> refused = write_refusal(client)) return refused;
    const base::Result<base::Done> outcome = request_sink(*device);
    if (!outcome) return Refused{outcome.failure().words, {}};
    return std::nullopt;
}

// What a console client's request text gets: an error, a refusal, or the
// outcome of carrying it out; the console's record has a line of each
// well-formed request.
std::string answer_of(const ws_client* client, const char* text, size_t len) {
    const console_protocol::Parsed parsed = console_protocol::parse_request(text, len);
    if (!parsed.request) return console_protocol::error_event(parsed.why);
    const std::optional<Refused> refusal = refusal_of(client, *parsed.request);
    note_request(client, *parsed.request,
                 refusal ? std::optional<std::string>(refusal->why) : std::nullopt);
    if (refusal) {
        return console_protocol::refused_event(console_protocol::do_of(*parsed.request),
                                               refusal->why, refusal->holder);
    }
    return console_protocol::done_event(*parsed.request);
}

// A watcher's message for the device is refused as a text the queue cannot
// take is: nothing of it goes on, and the close's policy status says so.
ws_connection_close refuse_watcher(const ws_client* client, uint64_t len) {
    base::console::linef("Client %s:%d may only watch: its message of %llu bytes was dropped",
                         client->client_ip.data(), client->peer_port,
                         static_cast<unsigned long long>(len));
    return CLOSE_POLICY;
}

// A plain client cannot take the keyboard: under --writers one its message
// for the device is refused as a watcher's is.
ws_connection_close refuse_plain_writer(const ws_client* client) {
    base::console::linef(
        "Client %s:%d sent a message under --writers one without the console protocol: dropped",
        client->client_ip.data(), client->peer_port);
    return CLOSE_POLICY;
}

// Sends a console client one event at its stream's next frame boundary, as
// a pong goes; false when the client was cut off meanwhile.
bool send_event(ws_client* client, std::string_view event) {
    std::string frame;
    add_event(event, frame);
    return fanout::send_control(client, frame, net::deadline_in(websocket_receive_budget));
}

// Answers a console client's text; false when the client was cut off
// meanwhile.
bool answer_request(ws_client* client, const ws_message* m) {
    return send_event(client, answer_of(client, m->msg != nullptr ? m->msg.get() : "",
                                        static_cast<size_t>(m->len)));
}

// Reads the client's messages until one ends the connection, handing each
// text to the sink, and answering a console client's requests; what ended
// it. A text the sink refuses ends its sender's connection with the policy
// status: the sender learns that nothing of it went on.
ws_connection_close read_messages(ws_client* client) {
    const bool console = client->protocol == CONSOLE;
    if (text_sink != nullptr || console) client->address_share = share_of(client->peer_address);
    for (;;) {
        const ws_connection_close end = communicate(client);
        if (end != CONTINUE) return end;
        // A message that came in whole after its sender's stream ended (cut
        // off meanwhile) goes nowhere: the sender is on its way out.
        if (fanout::ending(client).ended) return CLOSE_PROTOCOL;
        const ws_message* const m = client->message.get();
        const bool binary = (m->opcode & ~framing::kFin) == framing::kBinary;
        if (console && !binary) {
            if (!answer_request(client, m)) return CLOSE_PROTOCOL;
            continue;
        }
        if (text_sink == nullptr || m->msg == nullptr || m->len == 0) continue;
        if (client->watch_only) return refuse_watcher(client, m->len);
        if (one_writer && !console) return refuse_plain_writer(client);
        if (const std::optional<Refused> refused = write_refusal(client)) {
            if (!send_event(client, console_protocol::refused_event(console_protocol::kWriteDo,
                                                                    refused->why, refused->holder)))
                return CLOSE_PROTOCOL;
            continue;
        }
        if (!text_sink(m->msg.get(), m->len)) return CLOSE_POLICY;
        note_write(client, m->msg.get(), m->len);
    }
}

// Sees a client's close go out once its stream has ended: it is pushed as
// the socket takes it, and what the client sends meanwhile is read and
// dropped, so that the close of the connection does not turn into a reset
// that costs the client the bytes still on their way. Ends when the client
// closes its side, or the grace time is over; nothing to do for a client
// whose stream has not ended.
void see_close_out(ws_client* client) {
    char dropped[512];
    for (;;) {
        const fanout::Ending e = fanout::ending(client);
        if (!e.ended) return;
        if (net::Clock::now() >= e.by) return fanout::give_up(client);
        const short events = static_cast<short>(POLLIN | (e.waiting ? POLLOUT : 0));
        if (net::wait_until(client->conn.fd(), events, e.by) == net::Io::kFailed) return;
        if (e.waiting) fanout::push(client);
        const net::Received got = client->conn.receive(dropped, net::deadline_in({}));
        if (got.status == net::Io::kEnded || got.status == net::Io::kFailed) return;
    }
}

// Neither a refusal nor the listing may be cut short by a cancellation, so
// that a client is never left half-listed and is closed exactly once.
// Shakes hands with the client, reads and checks its request, and lists it
// or turns it away; false when it was turned away (it no longer exists).
// The request's record is this step's own: once the client is answered,
// the relay reads only its version and subprotocol, which the client's
// record keeps, so an idle client holds nothing of the request.
bool answer_client(ws_client* client) {
    // One budget from the accept on: the TLS handshake and the request.
    const net::Deadline deadline = net::deadline_in(websocket_receive_budget);
    // Best effort: without it the kernel's own bound holds.
    setsockopt(client->conn.fd(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes,
               sizeof kSendBufferBytes);
    if (!start_tls(client, deadline)) {
        refuse(refusals::kTooSlow, client);  // no answer: there is no session to give it in
        return false;
    }
    ws_header request;
    const Refusal* why = collect_request(client, request, deadline);
    if (why == nullptr) {
        client->sending.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (client->sending.wake < 0) why = &refusals::kNoMemory;
    }
    const CancelHold hold;
    if (why == nullptr) why = check_request(client, request);
    if (why != nullptr) {
        refuse(*why, client);
        return false;
    }
    if (const std::optional<Denial> denied = admission_denial(client, request)) {
        handshake_error(denied->message.empty() ? nullptr : denied->message.c_str(), denied->status,
                        client);
        return false;
    }
    list_client(client, request);
    return true;
}

void* serve_client(ws_client* client) {
    if (!answer_client(client)) return kRefused;
    const ws_connection_close end = read_messages(client);
    // Asked before the client's own close below: whether the relay ended it.
    const bool ended_by_relay = fanout::ending(client).cut;
    // A text that stopped coming, or would take more than the budget allows,
    // gets its status on the wire: the sender learns why.
    if (end == CLOSE_POLICY || end == CLOSE_BIG) fanout::end_with(client, end);
    // Its connection is ending: the keyboard is free for the others now.
    leave_keyboard(client);
    see_close_out(client);
    const CancelHold hold;
    if (websocket_list_remove(websocket_list, client) == 1) {
        note_left(client, end, ended_by_relay);
        websocket_close(client);
    }
    return nullptr;
}

}  // namespace

// Nothing cancels a client's thread today: it ends when its client does.
// The cleanup step and the held-off cancellation around listing and closing
// are kept so that anything that ever does cancel one (a shutdown that joins
// its threads, say) cannot leave a client listed but gone, or closed twice.
void* websocket_service(void* client) {
    auto* c = static_cast<ws_client*>(client);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    c->thread_id = pthread_self();
    void* result = nullptr;
    pthread_cleanup_push(websocket_cleanup_client, client);
    result = serve_client(c);
    pthread_cleanup_pop(0);
    return result;
}

void websocket_cleanup_client(void* args) {
    auto* client = static_cast<ws_client*>(args);
    if (client != nullptr && websocket_list_remove(websocket_list, client) == 1) {
        websocket_close(client);
    }
}

// ---------------------------------------------------------------- closing

void websocket_close(ws_client* wsc) {
    if (wsc == nullptr) return;
    websocket_closeframe(wsc, CLOSE_SHUTDOWN);
    wsc->conn.shutdown();
    delete wsc;
}

void handshake_error(const char* message, const char* status, ws_client* n) {
    if (message != nullptr) {
        base::console::partf("\nClient experienced an error: \n\t%s\nShutting him down ...\n\n",
                             message);
    }
    if (n == nullptr) return;
    // Best effort: the client is closed whether or not it takes the status.
    if (status != nullptr) n->conn.send(std::string_view(status), net::deadline_in(kSendBudget));
    websocket_close(n);
}

void refuse(const Refusal& why, ws_client* n) { handshake_error(why.message, why.status, n); }

// ---------------------------------------------------------------- reading

namespace {

void report_no_memory(uint8_t which) {
    base::console::partf("%d: Couldn't allocate memory.\n\n", which);
}

// Says on the console why a reader ended the connection.
void report(const ws_client* n, const ReadResult& r) {
    switch (r.fault) {
        case ReadFault::kNone:
            return;
        case ReadFault::kUnmasked:
            base::console::partf("Message didn't have masked data, received: 0x%x\n\n", r.detail);
            return;
        case ReadFault::kTooBig:
            base::console::part("Message received was bigger than MAXMESSAGE.");
            return;
        case ReadFault::kOverBudget:
            base::console::linef(
                "Messages being received would hold more than %llu KiB: connection closed",
                static_cast<unsigned long long>(kMessageBudgetBytes / 1024));
            return;
        case ReadFault::kOverShare:
            base::console::linef(
                "Messages being received from %s would hold more than %llu KiB, a quarter of "
                "what all may hold: connection closed",
                n->client_ip.data(),
                static_cast<unsigned long long>(message_budget.address_limit / 1024));
            return;
        case ReadFault::kNoMemory:
            report_no_memory(r.detail);
            return;
    }
}

// The end of a connection whose bytes stopped coming (`got` says how): a
// message that had begun is reported as cut off.
ws_connection_close stopped_coming(const ws_message* m, Encoding reads, net::Received got) {
    if (reads == Encoding::kFrames && message_in_payload(m)) {
        base::console::partf("Didn't receive anything from remaining part of message. %d\n\n",
                             got.status == net::Io::kEnded ? 0 : -1);
        return CLOSE_POLICY;
    }
    if (reads == Encoding::kTexts && message_begun(m)) {
        base::console::part("Didn't receive any message from client.\n\n");
    }
    return CLOSE_PROTOCOL;
}

// Waits until the client sends (or leaves), pushing its waiting bytes out
// whenever its socket has room meanwhile; false when the wait failed.
bool wait_for_bytes(ws_client* n) {
    if (n->conn.holds_received()) return true;  // decrypted already: the socket would not tell
    for (;;) {
        // Its stream has ended: it reads no more, and its close goes out.
        if (fanout::ending(n).ended) return false;
        const bool waiting = n->sending.waiting.load();
        pollfd watched[2] = {
            {n->conn.fd(), static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0},
            {n->sending.wake, POLLIN, 0}};
        const int ready = poll(watched, n->sending.wake >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        if ((watched[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            if (read(n->sending.wake, &count, sizeof count) < 0) {
                // Nothing was there to read: the next wait tells again.
            }
        }
        if ((watched[0].revents & POLLOUT) != 0) fanout::push(n);
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
    }
}

// Reads from `carried` on, receiving into an area of this frame only once
// those bytes are used up. A frame once begun must go on within the receive
// budget. Kept out of line, so that an idle client's wait (in communicate)
// happens above the area and leaves its pages untouched.
[[gnu::noinline]] ws_connection_close read_message(ws_client* n, Encoding reads,
                                                   std::string_view carried) {
    ws_message* const m = n->message.get();
    // Never cleared: only received bytes are read.
    char area[kFrameReceiveArea];
    if (!carried.empty()) std::memcpy(area, carried.data(), carried.size());
    size_t have = carried.size();
    size_t at = 0;
    for (;;) {
        if (at == have) {
            // Between frames the wait has no bound, and the client's waiting
            // bytes go out meanwhile; within a frame it has the budget.
            const bool begun = message_begun(m);
            if (!begun && !wait_for_bytes(n)) return CLOSE_PROTOCOL;
            const net::Deadline deadline =
                begun ? net::deadline_in(websocket_receive_budget) : net::kNoDeadline;
            const net::Received got = n->conn.receive(area, deadline);
            if (got.status != net::Io::kDone) return stopped_coming(m, reads, got);
            have = got.count;
            at = 0;
        }
        const ReadResult r = read_message_bytes(reads, m, area + at, have - at);
        at += static_cast<size_t>(r.consumed);
        switch (r.event) {
            case ReadEvent::kNeedMore:
            case ReadEvent::kPong:
                break;
            case ReadEvent::kPing:
                if (!websocket_send_pong(n, r.reply)) return CLOSE_PROTOCOL;
                break;
            case ReadEvent::kMessage:
                if (keep_following_bytes(m, {area + at, have - at})) return CONTINUE;
                report_no_memory(static_cast<uint8_t>(Allocation::FrameCarry));
                return CLOSE_UNEXPECTED;
            case ReadEvent::kEnd:
                report(n, r);
                return r.status;
        }
    }
}

}  // namespace

ws_connection_close communicate(ws_client* n) {
    if (n == nullptr) return CLOSE_PROTOCOL;
    const Encoding reads = versions::kTable[n->type].reads;
    if (reads == Encoding::kNone) return CLOSE_PROTOCOL;  // no message framing for this version
    // The last message goes; the bytes that followed it begin this one.
    const std::string carried = n->message != nullptr ? std::move(n->message->next) : "";
    n->message.reset(new (std::nothrow) ws_message);
    if (n->message == nullptr) return CLOSE_UNEXPECTED;
    // Without a sink a text is only checked; with one, all clients' texts
    // share one budget, one address at most a quarter of it. A console
    // client's texts are requests, always read, and its binary messages are
    // bytes for the device.
    const bool console = n->protocol == CONSOLE;
    n->message->discard = text_sink == nullptr && !console;
    n->message->binary = packet_opcode == framing::kBinary || console;
    if (!n->message->discard) {
        n->message->budget = &message_budget;
        n->message->address_share = n->address_share;
    }
    if (carried.empty() && !wait_for_bytes(n)) return CLOSE_PROTOCOL;
    return read_message(n, reads, carried);
}

// ---------------------------------------------------------------- sending

void websocket_closeframe(ws_client* n, ws_connection_close /*s: never on the wire*/) {
    if (n != nullptr) fanout::send_close(n);
}

bool websocket_send_pong(ws_client* n, std::string_view pong) {
    return fanout::send_control(n, pong, net::deadline_in(websocket_receive_budget));
}

}  // namespace relay
