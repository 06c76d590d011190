#include "bridge/Websocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bridge/Communicate.h"
#include "bridge/Errors.h"
#include "bridge/Handshake.h"
#include "bridge/framing.h"
#include "bridge/history.h"

ws_list* websocket_list = nullptr;
std::chrono::milliseconds websocket_receive_budget = kReceiveBudget;

namespace {
websocket_text_sink text_sink = nullptr;
}  // namespace

void websocket_set_text_sink(websocket_text_sink sink) { text_sink = sink; }

namespace {

// Sends a client its frames within the send budget. When they do not all go
// out, part of a frame may have: anything after it would corrupt the stream,
// so the connection is shut down, and the client's own service thread sees
// end of stream and removes and closes it.
bool send_or_cut_off(int socket_id, const char* frames, uint64_t len) {
    if (websocket_send_bounded(socket_id, frames, len)) return true;
    shutdown(socket_id, SHUT_RDWR);
    return false;
}

}  // namespace

// ---------------------------------------------------------------- records

ws_client* websocket_client_new(int sock, char* addr, int port, int hostallow) {
    auto* n = static_cast<ws_client*>(std::calloc(1, sizeof(ws_client)));
    if (n == nullptr) return nullptr;
    n->hostallow = hostallow;
    n->tty = -1;
    n->port = port;
    n->socket_id = sock;
    n->client_ip = addr;
    return n;
}

void websocket_client_free(ws_client* n) {
    if (n == nullptr) return;
    std::free(n->client_ip);
    n->client_ip = nullptr;
    std::free(n->string);
    n->string = nullptr;
    if (n->headers != nullptr) {
        websocket_header_free(n->headers);
        std::free(n->headers);
        n->headers = nullptr;
    }
    if (n->message != nullptr) {
        websocket_message_free(n->message);
        std::free(n->message);
        n->message = nullptr;
    }
}

ws_header* websocket_header_new() {
    // All-zero bytes are the empty header: no texts, lengths 0, UNKNOWN, NONE.
    return static_cast<ws_header*>(std::calloc(1, sizeof(ws_header)));
}

void websocket_header_free(ws_header* h) {
    if (h == nullptr) return;
    std::free(h->accept);
    h->accept = nullptr;
    std::free(h->resourcename);
    h->resourcename = nullptr;
    std::free(h->protocol_string);
    h->protocol_string = nullptr;
}

ws_message* websocket_message_new() {
    return static_cast<ws_message*>(std::calloc(1, sizeof(ws_message)));
}

void websocket_message_free(ws_message* m) {
    if (m == nullptr) return;
    std::free(m->msg);
    m->msg = nullptr;
    std::free(m->enc);
    m->enc = nullptr;
    std::free(m->next);
    m->next = nullptr;
    std::free(m->hybi00);
    m->hybi00 = nullptr;
}

// ---------------------------------------------------------------- list

namespace {

// Holds a list's mutex for the lifetime of the guard.
class ListLock {
public:
    explicit ListLock(ws_list* l) : l_(l) { pthread_mutex_lock(&l_->lock); }
    ~ListLock() { pthread_mutex_unlock(&l_->lock); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    ws_list* l_;
};

// A zero-filled block of `size` bytes; without one the relay cannot run at
// all, so the process ends with status 1.
void* allocate_or_quit(size_t size) {
    void* const block = std::calloc(1, size);
    if (block == nullptr) std::exit(1);
    return block;
}

}  // namespace

ws_list* websocket_list_new() {
    auto* l = static_cast<ws_list*>(allocate_or_quit(sizeof(ws_list)));
    pthread_mutex_init(&l->lock, nullptr);
    return l;
}

// Closes and frees every listed client, then the list itself. Only for a
// list whose clients' service threads are gone (or never ran): a running
// service thread would still read its freed record. Shutdown of the live
// relay uses websocket_cleanup instead.
void websocket_list_free(ws_list* l) {
    if (l == nullptr) return;
    {
        ListLock guard(l);
        ws_client* c = l->first;
        while (c != nullptr) {
            ws_client* const following = c->next;
            websocket_close(c);
            c = following;
        }
        l->first = nullptr;
        l->last = nullptr;
        l->len = 0;
    }
    pthread_mutex_destroy(&l->lock);
    std::free(l);
}

namespace {

// Appends to a list whose lock the caller holds.
void append_locked(ws_list* l, ws_client* n) {
    if (l->first == nullptr) {
        l->first = n;
    } else {
        l->last->next = n;
    }
    l->last = n;
    l->len++;
}

}  // namespace

void websocket_list_add(ws_list* l, ws_client* n) {
    ListLock guard(l);
    append_locked(l, n);
}

int websocket_list_remove(ws_list* l, ws_client* r) {
    ListLock guard(l);
    if (l->first == nullptr || r == nullptr) return 0;
    int removed = 0;
    ws_client* before = nullptr;
    for (ws_client* c = l->first; c != nullptr; before = c, c = c->next) {
        if (c != r) continue;
        if (before == nullptr) {
            l->first = c->next;
        } else {
            before->next = c->next;
        }
        if (l->last == c) l->last = before;
        l->len--;
        removed = 1;
        break;
    }
    if (l->len == 0) {
        l->first = nullptr;
        l->last = nullptr;
    } else if (l->len == 1) {
        l->last = l->first;
    }
    return removed;
}

void websocket_init() { websocket_list = websocket_list_new(); }

// Shutdown of the running relay. The clients' service threads may still be
// blocked reading their own records, so nothing is freed and no descriptor is
// closed here: every listed client gets its close frame and its socket shut
// down, and the list is emptied. Each service thread then sees end of stream,
// finds its client no longer listed (websocket_list_remove returns 0) and
// ends; the process exits right after. Contrast websocket_list_free.
void websocket_cleanup() {
    if (websocket_list == nullptr) return;
    ListLock guard(websocket_list);
    for (ws_client* c = websocket_list->first; c != nullptr; c = c->next) {
        websocket_closeframe(c, CLOSE_SHUTDOWN);
        shutdown(c->socket_id, SHUT_RDWR);
    }
    websocket_list->first = nullptr;
    websocket_list->last = nullptr;
    websocket_list->len = 0;
}

int websocket_get_list_length() {
    ListLock guard(websocket_list);
    return websocket_list->len;
}

namespace {

// The frames of one multicast, made once for all clients rather than once
// per client: one stream for the framed versions, one for hybi-00. Only the
// serial reader multicasts, under the list lock; the buffers keep their
// capacity, so a busy line costs no allocation per packet.
std::string outgoing_framed;
std::string outgoing_hybi00;

void frame_texts(const websocket_text* texts, size_t count) {
    outgoing_framed.clear();
    outgoing_hybi00.clear();
    for (size_t i = 0; i < count; ++i) {
        uint8_t head[TEXT_FRAME_HEADER_MAX];
        outgoing_framed.append(reinterpret_cast<const char*>(head),
                               text_frame_header(texts[i].len, head));
        outgoing_framed.append(texts[i].data, texts[i].len);
        outgoing_hybi00 += static_cast<char>(framing::kHybi00Start);
        outgoing_hybi00.append(texts[i].data, texts[i].len);
        outgoing_hybi00 += static_cast<char>(framing::kHybi00End);
    }
}

// The frames for a client of `type`; none for a version that is sent no data
// frames (hixie-75).
const std::string* outgoing_for(ws_type type) {
    switch (type) {
        case RFC6455:
        case HYBI10:
        case HYBI07:
            return &outgoing_framed;
        case HYBI00:
            return &outgoing_hybi00;
        default:
            return nullptr;
    }
}

}  // namespace

int websocket_list_multicast_texts(const websocket_text* texts, size_t count) {
    ListLock guard(websocket_list);
    for (size_t i = 0; i < count; ++i) history_keep(texts[i].data, texts[i].len);
    if (websocket_list->first == nullptr) return -1;
    frame_texts(texts, count);
    for (ws_client* c = websocket_list->first; c != nullptr; c = c->next) {
        const std::string* frames =
            c->headers != nullptr ? outgoing_for(c->headers->type) : nullptr;
        if (frames != nullptr) send_or_cut_off(c->socket_id, frames->data(), frames->size());
    }
    return 0;
}

int websocket_list_multicast_message(const char* message, size_t len) {
    const websocket_text text{message, len};
    return websocket_list_multicast_texts(&text, 1);
}

// ---------------------------------------------------------------- service

namespace {

// One receive while the request is collected.
constexpr size_t kRequestReceive = 8192;
// Upper bound on a collected request: a real upgrade request is well under
// 1 KiB, and without a bound a client could make the relay grow it forever.
constexpr size_t kMaxRequest = 16384;
// A first receive with this few bytes before a NUL is a TLS handshake, not
// a request line.
constexpr size_t kShortestRequestStart = 13;
// A hybi-00 request carries its eight key bytes after the empty line.
constexpr size_t kHybi00KeyBytes = 8;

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

// A refusal is not cut short by a cancellation: the client is closed
// exactly once, and its thread ends right after with no cancellation point
// in between.
void refuse_uncancelled(const Refusal& why, ws_client* client) {
    const CancelHold hold;
    refuse(why, client);
}

bool has_at(const char* text, size_t length, std::string_view what, size_t from_end) {
    return length >= what.size() + from_end &&
           std::string_view(text + length - from_end - what.size(), what.size()) == what;
}

// The request is complete at its empty line, or at its empty line followed
// by exactly the eight key bytes of a hybi-00 request.
bool request_complete(const char* text, size_t length) {
    return has_at(text, length, "\r\n\r\n", 0) || has_at(text, length, "\n\n", 0) ||
           has_at(text, length, "\r\n\r\n", kHybi00KeyBytes) ||
           has_at(text, length, "\n\n", kHybi00KeyBytes);
}

// Collects the request into client->string within the receive budget, which
// runs from the start of the client's thread, right after its accept; true
// when it is complete, false after the client was refused or closed for
// taking too long (it is gone then).
bool collect_request(ws_client* client) {
    client->string = static_cast<char*>(std::calloc(1, 1));
    if (client->string == nullptr) {
        refuse_uncancelled(refusals::kNoMemory, client);
        return false;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + websocket_receive_budget;
    size_t length = 0;
    char buffer[kRequestReceive];
    for (bool first = true;; first = false) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const ssize_t got =
            websocket_receive_bounded(client->socket_id, buffer, sizeof buffer, left);
        if (got < 0 && errno == ETIMEDOUT) {
            // Past the budget the client gets no answer: it is just closed.
            const CancelHold hold;
            websocket_close(client);
            return false;
        }
        const Refusal* why = nullptr;
        if (got <= 0) {
            why = &refusals::kNoRequest;
        } else if (first && strnlen(buffer, static_cast<size_t>(got)) <= kShortestRequestStart) {
            why = &refusals::kTlsRequest;
        } else if (length + static_cast<size_t>(got) > kMaxRequest) {
            why = &refusals::kRequestTooLong;
        }
        if (why != nullptr) {
            refuse_uncancelled(*why, client);
            return false;
        }
        const auto count = static_cast<size_t>(got);
        char* grown = static_cast<char*>(std::realloc(client->string, length + count + 1));
        if (grown == nullptr) {
            refuse_uncancelled(refusals::kNoMoreMemory, client);
            return false;
        }
        std::memcpy(grown + length, buffer, count);
        length += count;
        grown[length] = '\0';
        client->string = grown;
        if (request_complete(grown, length)) return true;
    }
}

// Reads the client's messages until one ends the connection, carrying the
// bytes of a following frame from one message to the next. They stay on the
// heap where the reader left them, so that a client's thread keeps no carry
// area on its stack: an idle client costs only the stack pages it touches.
void read_messages(ws_client* client) {
    char* carried = nullptr;
    uint64_t carried_len = 0;
    while (communicate(client, carried, carried_len) == CONTINUE) {
        std::free(carried);
        ws_message* const m = client->message;
        if (text_sink != nullptr && m->msg != nullptr && m->len > 0) text_sink(m->msg, m->len);
        carried = m->next;
        carried_len = m->next_len;
        m->next = nullptr;
        m->next_len = 0;
        websocket_message_free(m);
        std::free(m);
        client->message = nullptr;
    }
    std::free(carried);
}

// Sends the kept packets as one bounded send, like the live frames.
void replay_history(ws_client* client) {
    const std::string frames = history_frames(client->headers->type);
    if (!frames.empty()) send_or_cut_off(client->socket_id, frames.data(), frames.size());
}

// Parses and answers the request and lists the client, none of which a
// cancellation may interrupt, so a client is never left half-listed; false
// after the client was refused (it is gone then). The response, the replay
// of the kept history and the listing are one step under the list lock: a
// client that got its response gets every packet read after it, and a
// packet is either replayed or sent live, never both. The response is small
// and the socket fresh, so its bounded send does not wait.
bool admit_client(ws_client* client) {
    const CancelHold hold;
    if (parseHeaders(client->string, client, client->port) < 0) return false;
    ListLock guard(websocket_list);
    if (sendHandshake(client) < 0) return false;
    if (history_enabled()) replay_history(client);
    append_locked(websocket_list, client);
    return true;
}

void* serve_client(ws_client* client) {
    if (!collect_request(client)) return kRefused;
    client->headers = websocket_header_new();
    if (client->headers == nullptr) {
        refuse_uncancelled(refusals::kNoMemory, client);
        return kRefused;
    }
    if (!admit_client(client)) return kRefused;

    read_messages(client);

    const CancelHold hold;
    if (websocket_list_remove(websocket_list, client) == 1) websocket_close(client);
    return nullptr;
}

}  // namespace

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

// ---------------------------------------------------------------- closing

void websocket_close(ws_client* wsc) {
    if (wsc == nullptr) return;
    websocket_closeframe(wsc, CLOSE_SHUTDOWN);
    shutdown(wsc->socket_id, SHUT_RDWR);
    websocket_client_free(wsc);
    close(wsc->socket_id);
    std::free(wsc);
}

void websocket_cleanup_client(void* args) {
    auto* client = static_cast<ws_client*>(args);
    if (client != nullptr && websocket_list_remove(websocket_list, client) == 1) {
        websocket_close(client);
    }
}

// ---------------------------------------------------------------- receiving

ssize_t websocket_receive_bounded(int socket_id, char* data, uint64_t len,
                                  std::chrono::milliseconds limit) {
    pollfd p{socket_id, POLLIN, 0};
    for (;;) {
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0)));
        if (ready > 0) return recv(socket_id, data, len, 0);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) return -1;
    }
}

// ---------------------------------------------------------------- sending

// Longest one bounded send may wait for a client to take its bytes: the
// multicast holds the list lock meanwhile, so this is how long one stalled
// client can hold up the relay to all the others.
constexpr auto kSendBudget = std::chrono::milliseconds(2000);

bool websocket_send_bounded(int socket_id, const char* data, uint64_t len) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + kSendBudget;
    uint64_t sent = 0;
    while (sent < len) {
        const ssize_t got = send(socket_id, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got > 0) {
            sent += static_cast<uint64_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket_id, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

int websocket_transmit(ws_client* n, ws_message* m) {
    if (n == nullptr || n->headers == nullptr || m == nullptr) return -1;
    const char* frame = nullptr;
    uint64_t frame_len = 0;
    switch (n->headers->type) {
        case HYBI00:
            frame = m->hybi00;
            frame_len = m->len + 2;
            break;
        case RFC6455:
        case HYBI10:
        case HYBI07:
            frame = m->enc;
            frame_len = m->enc_len;
            break;
        default:
            return -1;  // no data frames for this version (hixie-75)
    }
    if (frame == nullptr) return -1;
    if (!send_or_cut_off(n->socket_id, frame, frame_len)) return -1;
    return static_cast<int>(frame_len);
}

int websocket_send(ws_client* wsc, const char* message, size_t len) {
    if (wsc == nullptr) {
        std::printf("Client Error");
        return -1;
    }
    ws_message* m = websocket_message_new();
    char* copy = m == nullptr ? nullptr : static_cast<char*>(std::calloc(len + 1, 1));
    if (copy == nullptr) {
        std::printf("No memory!");
        std::free(m);
        return -1;
    }
    std::memcpy(copy, message, len);
    m->msg = copy;
    m->len = len;
    if (encodeMessage(m) != CONTINUE) {
        websocket_message_free(m);
        std::free(m);
        std::printf("Message not encoded!");
        return -1;
    }
    websocket_transmit(wsc, m);
    websocket_message_free(m);
    std::free(m);
    return 0;
}

void websocket_closeframe(ws_client* n, ws_connection_close /*s: never on the wire*/) {
    if (n == nullptr || n->headers == nullptr) return;
    // Close frames carry no status code.
    static constexpr char kFrameClose[2] = {static_cast<char>(framing::kFin | framing::kClose), 0};
    static constexpr char kHybi00Close[2] = {static_cast<char>(framing::kHybi00End),
                                             framing::kHybi00Start};
    switch (n->headers->type) {
        case RFC6455:
        case HYBI10:
        case HYBI07:
            websocket_send_bounded(n->socket_id, kFrameClose, sizeof kFrameClose);
            break;
        case HYBI00:
            websocket_send_bounded(n->socket_id, kHybi00Close, sizeof kHybi00Close);
            break;
        default:
            break;  // this version has no close frame
    }
}

bool websocket_send_pong(ws_client* n, const char* payload, uint64_t len) {
    // Byte 0 and the length byte: a control frame's payload always fits the
    // short length form.
    constexpr uint64_t kPongHeader = 2;
    if (len > framing::kLongestShortLength) return false;
    char frame[kPongHeader + framing::kLongestShortLength];
    frame[0] = static_cast<char>(framing::kFin | framing::kPong);
    frame[1] = static_cast<char>(len);  // a server's frames are never masked
    if (len > 0) std::memcpy(frame + kPongHeader, payload, len);
    // Under the list lock, so that it never lands inside a multicast frame.
    ListLock guard(websocket_list);
    return send_or_cut_off(n->socket_id, frame, kPongHeader + len);
}
