#include "bridge/Communicate.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The frame reader makes its message record with websocket_message_new of
// the service thread's unit, which owns the records' lifecycle.
#include "bridge/Websocket.h"
#include "bridge/framing.h"

namespace {

using namespace framing;

// A hybi-00 text without its end byte is given up beyond this many bytes.
constexpr uint64_t kMaxHybi00Text = 1048575;

// Byte 0 and byte 1 come first in every frame; byte 1 tells the length form.
constexpr uint64_t kLeadBytes = 2;
// Header sizes of the three length forms of a client frame (with its mask).
constexpr uint64_t kShortHeader = 6;
constexpr uint64_t kMediumHeader = 8;
constexpr uint64_t kLongHeader = 14;
// Header sizes of the three length forms of an outgoing, unmasked frame.
constexpr uint64_t kShortHeaderOut = kLeadBytes;
constexpr uint64_t kMediumHeaderOut = 4;
constexpr uint64_t kLongHeaderOut = TEXT_FRAME_HEADER_MAX;
constexpr uint64_t kLongestMediumLength = 0xFFFF;
// The first area of a message's text: a typical short text needs no more.
constexpr uint64_t kSmallestMessageArea = 64;

// The allocations whose failure is reported; each one's number is how the
// console names it.
enum class Allocation : int {
    RemainderCarry = 1,  // bytes after a message's last receive
    MessageText = 2,     // the text of a frame being read
    FrameCarry = 3,      // bytes after a frame or hybi-00 text in the same receive
    Hybi00Text = 4,      // the first part of a hybi-00 text
    Hybi00Growth = 5,    // a further part of a hybi-00 text
    ShortFrame = 6,      // an outgoing frame of the short length form
    MediumFrame = 7,     // ... of the 16-bit length form
    LongFrame = 8,       // ... of the 64-bit length form
    Hybi00Frame = 9,     // an outgoing hybi-00 frame
};

void report_no_memory(Allocation which) {
    std::printf("%d: Couldn't allocate memory.\n\n", static_cast<int>(which));
    std::fflush(stdout);
}

// Bytes a frame header needs, judged from the `have` bytes present: 2 until
// the length field is known, then the size of its length form.
uint64_t header_size(const uint8_t* frame, uint64_t have) {
    if (have < kLeadBytes) return kLeadBytes;
    switch (frame[1] & kLengthBits) {
        case kLength16:
            return kMediumHeader;
        case kLength64:
            return kLongHeader;
        default:
            return kShortHeader;
    }
}

// Keeps the `count` bytes at `from` as the start of the client's next frame.
bool keep_following_bytes(ws_message* m, const char* from, uint64_t count, Allocation which) {
    char* next = static_cast<char*>(std::malloc(count));
    if (next == nullptr) {
        report_no_memory(which);
        return false;
    }
    std::memcpy(next, from, count);
    std::free(m->next);
    m->next = next;
    m->next_len = count;
    return true;
}

// Room for `filled` payload bytes of a message that announced `total`, and
// its terminator. The area doubles as the data comes and never exceeds what
// was announced: an announced length that no data follows costs nothing.
uint64_t message_area(uint64_t filled, uint64_t total) {
    return std::min(total + 1, std::bit_ceil(std::max(filled + 1, kSmallestMessageArea)));
}

// Gives the message text room for `filled` payload bytes; the old text stays
// in place when that fails.
bool make_room(ws_message* m, uint64_t filled) {
    char* grown = static_cast<char*>(std::realloc(m->msg, message_area(filled, m->len)));
    if (grown == nullptr) return false;
    m->msg = grown;
    return true;
}

// Grows `*buffer` from `old_size` to `new_size` bytes, zero-filling the new
// ones; the old buffer stays in place when that fails.
bool grow_zeroed(char** buffer, uint64_t old_size, uint64_t new_size) {
    char* grown = static_cast<char*>(std::realloc(*buffer, new_size));
    if (grown == nullptr) return false;
    std::memset(grown + old_size, 0, new_size - old_size);
    *buffer = grown;
    return true;
}

// Receives into `area`, which holds `have` bytes, until the frame header at
// its start is complete: a header is never parsed from bytes not received.
// The wait for a frame's first byte has no bound; once it is there, the rest
// must come within the receive budget.
ws_connection_close receive_header(int socket_id, char* area, uint64_t& have) {
    const auto* frame = reinterpret_cast<const uint8_t*>(area);
    while (have < header_size(frame, have)) {
        char* const to = area + have;
        const uint64_t room = kFrameReceiveArea - have;
        const ssize_t got =
            have == 0 ? recv(socket_id, to, room, 0)
                      : websocket_receive_bounded(socket_id, to, room, websocket_receive_budget);
        if (got <= 0) return CLOSE_PROTOCOL;
        have += static_cast<uint64_t>(got);
    }
    return CONTINUE;
}

// Only text keeps the connection open; byte 0 of the message's first frame
// with any bit besides FIN and the opcode is unexpected.
ws_connection_close classify(uint8_t first_byte) {
    switch (first_byte & ~kFin) {
        case kClose:
            std::fflush(stdout);
            return CLOSE_NORMAL;
        case kBinary:
            return CLOSE_TYPE;
        case kText:
            return CONTINUE;
        default:
            return CLOSE_UNEXPECTED;
    }
}

// Moves the bytes that the previous frame left in the record to the start of
// the receive area; returns their count.
uint64_t take_following_bytes(ws_message* m, char* area) {
    const uint64_t count = m->next_len;
    if (count > 0) std::memcpy(area, m->next, count);
    std::free(m->next);
    m->next = nullptr;
    m->next_len = 0;
    return count;
}

// A ping or pong frame: exactly its opcode, with FIN (control frames are
// never fragmented; anything else in byte 0 ends the message as before).
bool is_ping_or_pong(uint8_t first_byte) {
    const auto opcode = static_cast<uint8_t>(first_byte & ~kFin);
    return opcode == kPing || opcode == kPong;
}

// Reads the ping or pong frame at the start of `area` (`have` bytes) and
// answers a ping with a pong carrying its payload; a pong is dropped. Either
// may come between the fragments of a message and is no part of it. The
// bytes after the frame are left at the start of `area`.
ws_connection_close read_ping_or_pong(ws_client* n, char* area, uint64_t& have) {
    const auto first_byte = static_cast<uint8_t>(area[0]);
    const auto length_field = static_cast<uint8_t>(area[1] & kLengthBits);
    if ((first_byte & kFin) == 0 || length_field > kLongestShortLength) return CLOSE_PROTOCOL;
    // The frame's steps work on n->message: the control frame has a record
    // of its own meanwhile, so the message around it stays untouched.
    ws_message control{};
    ws_message* const message = n->message;
    n->message = &control;
    ws_connection_close status = parseMessage(area, have, n);
    n->message = message;
    if (status == CONTINUE && (first_byte & ~kFin) == kPing &&
        !websocket_send_pong(n, control.msg, control.len)) {
        status = CLOSE_PROTOCOL;
    }
    if (status == CONTINUE) have = take_following_bytes(&control, area);
    websocket_message_free(&control);
    return status;
}

// Reads the frames of one message, up to the one with FIN set, into
// n->message, starting with the `next_len` carried bytes. A carried header is
// parsed at once; only missing header bytes are received.
ws_connection_close read_frames(ws_client* n, const char* next, uint64_t next_len) {
    ws_message* const m = n->message;
    // Never cleared: only received bytes are read, and an idle client's
    // thread then touches no more of its stack than it uses.
    char area[kFrameReceiveArea];
    if (next_len > 0) std::memcpy(area, next, next_len);
    uint64_t have = next_len;
    for (;;) {
        ws_connection_close status = receive_header(n->socket_id, area, have);
        if (status != CONTINUE) return status;
        if (is_ping_or_pong(static_cast<uint8_t>(area[0]))) {
            status = read_ping_or_pong(n, area, have);
            if (status != CONTINUE) return status;
            continue;
        }
        if (m->opcode == 0) m->opcode = static_cast<uint8_t>(area[0]);
        status = parseMessage(area, have, n);
        if (status != CONTINUE) return status;
        if ((static_cast<uint8_t>(area[0]) & kFin) != 0) return CONTINUE;
        have = take_following_bytes(m, area);
    }
}

// Where the hybi-00 end byte lies among `count` bytes; `count` when it is
// not there.
uint64_t end_byte_at(const char* from, uint64_t count) {
    const void* const end = std::memchr(from, kHybi00End, count);
    return end != nullptr ? static_cast<uint64_t>(static_cast<const char*>(end) - from) : count;
}

// Copies the text among `count` received bytes to `to`, up to the end byte.
// The bytes after the end byte begin the next message: a client that sends
// two texts, or a text and its close, in one segment loses neither. False
// when they could not be kept.
bool copy_text(char* to, const char* from, uint64_t count, bool& ended, ws_message* m) {
    const uint64_t text = end_byte_at(from, count);
    std::memcpy(to, from, text);
    ended = text < count;
    const uint64_t after = ended ? count - text - 1 : 0;
    return after == 0 || keep_following_bytes(m, from + text + 1, after, Allocation::FrameCarry);
}

// The hybi-00 message framing, also used by hixie-75, starting with the
// `next_len` carried bytes; only without them is anything received.
ws_connection_close read_hybi00(ws_client* n, const char* next, uint64_t next_len) {
    char area[kFrameReceiveArea];
    uint64_t have = next_len;
    if (have > 0) {
        std::memcpy(area, next, have);
    } else {
        const ssize_t got = recv(n->socket_id, area, sizeof area, 0);
        if (got <= 0) return CLOSE_PROTOCOL;
        have = static_cast<uint64_t>(got);
    }
    switch (static_cast<uint8_t>(area[0])) {
        case kHybi00End:
            return CLOSE_NORMAL;
        case kHybi00Start: {
            const ws_connection_close status = getWholeMessage(area + 1, have - 1, n);
            return status != CONTINUE ? status : encodeMessage(n->message);
        }
        default:
            return CONTINUE;  // not a message: dropped
    }
}

}  // namespace

ws_connection_close communicate(ws_client* n, char* next, uint64_t next_len) {
    if (n == nullptr) return CLOSE_PROTOCOL;
    n->message = websocket_message_new();
    if (n->message == nullptr) return CLOSE_UNEXPECTED;
    if (n->headers == nullptr) return CLOSE_PROTOCOL;
    if (next_len > kFrameReceiveArea) return CLOSE_UNEXPECTED;  // more than one receive can leave
    switch (n->headers->type) {
        case HYBI00:
        case HIXIE75:
            return read_hybi00(n, next, next_len);
        case RFC6455:
        case HYBI10:
        case HYBI07:
            break;
        default:
            return CLOSE_PROTOCOL;  // no message framing for this version
    }
    const ws_connection_close status = read_frames(n, next, next_len);
    if (status != CONTINUE) return status;
    const ws_connection_close kind = classify(n->message->opcode);
    return kind != CONTINUE ? kind : encodeMessage(n->message);
}

ws_connection_close parseMessage(char* buffer, uint64_t buffer_length, ws_client* n) {
    ws_message* const m = n->message;
    const auto* frame = reinterpret_cast<const uint8_t*>(buffer);
    const uint64_t before = m->len;
    const uint64_t header = header_size(frame, buffer_length);
    if (buffer_length < header) return CLOSE_PROTOCOL;  // never parse bytes not received
    if ((frame[1] & kMask) == 0) {
        std::printf("Message didn't have masked data, received: 0x%x\n\n",
                    static_cast<unsigned>(frame[1]));
        std::fflush(stdout);
        return CLOSE_PROTOCOL;
    }
    uint64_t payload = frame[1] & kLengthBits;
    if (header == kMediumHeader) {
        uint16_t wire;
        std::memcpy(&wire, frame + 2, sizeof wire);
        payload = ntohs(wire);
    } else if (header == kLongHeader) {
        uint64_t wire;
        std::memcpy(&wire, frame + 2, sizeof wire);
        payload = ntohl64(wire);
    }
    std::memcpy(m->mask, frame + header - sizeof m->mask, sizeof m->mask);
    if (payload > MAXMESSAGE - before) {
        std::printf("Message received was bigger than MAXMESSAGE.");
        std::fflush(stdout);
        return CLOSE_BIG;
    }
    m->len = before + payload;
    uint64_t present = buffer_length - header;
    if (present > payload) {
        if (!keep_following_bytes(m, buffer + header + payload, present - payload,
                                  Allocation::FrameCarry)) {
            return CLOSE_UNEXPECTED;
        }
        present = payload;
    }
    if (!make_room(m, before + present)) {
        report_no_memory(Allocation::MessageText);
        return CLOSE_UNEXPECTED;
    }
    std::memcpy(m->msg + before, buffer + header, present);
    if (before + present < m->len && getRemainingMessage(n, before + present) == 0)
        return CLOSE_POLICY;
    for (uint64_t k = 0; k < payload; ++k) m->msg[before + k] ^= static_cast<char>(m->mask[k % 4]);
    m->msg[m->len] = '\0';
    return CONTINUE;
}

uint64_t getRemainingMessage(ws_client* n, uint64_t msg_length) {
    ws_message* const m = n->message;
    char area[kFrameReceiveArea];
    uint64_t remaining_length = 0;
    while (msg_length + remaining_length < m->len) {
        const ssize_t got =
            websocket_receive_bounded(n->socket_id, area, sizeof area, websocket_receive_budget);
        if (got <= 0) {
            std::printf("Didn't receive anything from remaining part of message. %d\n\n",
                        static_cast<int>(got));
            std::fflush(stdout);
            return 0;
        }
        uint64_t count = static_cast<uint64_t>(got);
        const uint64_t filled = msg_length + remaining_length;
        if (filled + count > m->len) {
            const uint64_t beyond = filled + count - m->len;
            count -= beyond;
            if (!keep_following_bytes(m, area + count, beyond, Allocation::RemainderCarry))
                return 0;
        }
        if (message_area(filled + count, m->len) != message_area(filled, m->len) &&
            !make_room(m, filled + count)) {
            report_no_memory(Allocation::MessageText);
            return 0;
        }
        std::memcpy(m->msg + filled, area, count);
        remaining_length += count;
    }
    return remaining_length;
}

ws_connection_close getWholeMessage(char* buffer, uint64_t buffer_length, ws_client* n) {
    ws_message* const m = n->message;
    // One byte more than the text holds keeps it zero-terminated.
    uint64_t msg_length = buffer_length;
    m->msg = static_cast<char*>(std::calloc(msg_length + 1, 1));
    if (m->msg == nullptr) {
        report_no_memory(Allocation::Hybi00Text);
        return CLOSE_UNEXPECTED;
    }
    bool ended = false;
    if (!copy_text(m->msg, buffer, buffer_length, ended, m)) return CLOSE_UNEXPECTED;
    char area[kFrameReceiveArea];
    while (!ended) {
        const ssize_t got =
            websocket_receive_bounded(n->socket_id, area, sizeof area, websocket_receive_budget);
        if (got <= 0) {
            std::printf("Didn't receive any message from client.\n\n");
            std::fflush(stdout);
            return CLOSE_PROTOCOL;
        }
        const auto count = static_cast<uint64_t>(got);
        if (!grow_zeroed(&m->msg, msg_length + 1, msg_length + count + 1)) {
            report_no_memory(Allocation::Hybi00Growth);
            return CLOSE_UNEXPECTED;
        }
        if (!copy_text(m->msg + msg_length, area, count, ended, m)) return CLOSE_UNEXPECTED;
        msg_length += count;
        if (!ended && msg_length > kMaxHybi00Text) return CLOSE_UNEXPECTED;
    }
    m->len = std::strlen(m->msg);
    return CONTINUE;
}

std::size_t text_frame_header(uint64_t len, uint8_t* head) {
    head[0] = kFin | kText;
    if (len <= kLongestShortLength) {
        head[1] = static_cast<uint8_t>(len);
        return kShortHeaderOut;
    }
    if (len <= kLongestMediumLength) {
        head[1] = kLength16;
        const uint16_t wire = htons(static_cast<uint16_t>(len));
        std::memcpy(head + 2, &wire, sizeof wire);
        return kMediumHeaderOut;
    }
    head[1] = kLength64;
    const uint64_t wire = ntohl64(len);
    std::memcpy(head + 2, &wire, sizeof wire);
    return kLongHeaderOut;
}

ws_connection_close encodeMessage(ws_message* m) {
    uint8_t head[TEXT_FRAME_HEADER_MAX];
    const uint64_t head_len = text_frame_header(m->len, head);
    const Allocation site = head_len == kShortHeaderOut    ? Allocation::ShortFrame
                            : head_len == kMediumHeaderOut ? Allocation::MediumFrame
                                                           : Allocation::LongFrame;
    std::free(m->enc);
    m->enc = static_cast<char*>(std::malloc(head_len + m->len));
    if (m->enc == nullptr) {
        report_no_memory(site);
        return CLOSE_UNEXPECTED;
    }
    std::memcpy(m->enc, head, head_len);
    if (m->len > 0) std::memcpy(m->enc + head_len, m->msg, m->len);
    m->enc_len = head_len + m->len;

    std::free(m->hybi00);
    m->hybi00 = static_cast<char*>(std::calloc(m->len + 2, 1));
    if (m->hybi00 == nullptr) {
        report_no_memory(Allocation::Hybi00Frame);
        return CLOSE_UNEXPECTED;
    }
    // calloc left the start byte in place.
    if (m->len > 0) std::memcpy(m->hybi00 + 1, m->msg, m->len);
    m->hybi00[m->len + 1] = static_cast<char>(kHybi00End);
    return CONTINUE;
}

uint64_t ntohl64(uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) return value;
    const uint64_t high = htonl(static_cast<uint32_t>(value));
    const uint64_t low = htonl(static_cast<uint32_t>(value >> 32));
    return (high << 32) | low;
}
