#include "websocket/Communicate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "websocket/framing.h"

namespace relay {

namespace {

using namespace framing;
using versions::Encoding;

// Byte 0 and byte 1 come first in every frame; byte 1 tells the length form.
constexpr uint64_t kLeadBytes = 2;
// Header sizes of the three length forms of a client frame (with its mask).
constexpr uint64_t kShortHeader = 6;
constexpr uint64_t kMediumHeader = 8;
constexpr uint64_t kLongHeader = kFrameHeaderMax;
// Header sizes of the three length forms of an outgoing, unmasked frame.
constexpr uint64_t kShortHeaderOut = kLeadBytes;
constexpr uint64_t kMediumHeaderOut = 4;
constexpr uint64_t kLongHeaderOut = FRAME_HEADER_OUT_MAX;
constexpr uint64_t kLongestMediumLength = 0xFFFF;
// The first area of a message's text: a typical short text needs no more.
constexpr uint64_t kSmallestMessageArea = 64;

ReadResult ended(uint64_t consumed, ws_connection_close status, ReadFault fault = ReadFault::kNone,
                 uint8_t detail = 0) {
    return {ReadEvent::kEnd, consumed, status, fault, detail};
}

ReadResult out_of_memory(uint64_t consumed, ws_connection_close status, Allocation which) {
    return ended(consumed, status, ReadFault::kNoMemory, static_cast<uint8_t>(which));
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

// A ping or pong frame: exactly its opcode, with or without FIN. A close is
// read like a message, so that its frames may be fragmented as before.
bool is_ping_or_pong(uint8_t byte0) {
    const auto opcode = static_cast<uint8_t>(byte0 & ~kFin);
    return opcode == kPing || opcode == kPong;
}

// Room for `filled` text bytes of a message that announced `total`, and its
// terminator. The area doubles as the data comes and never exceeds what was
// announced: an announced length that no data follows costs nothing.
uint64_t message_area(uint64_t filled, uint64_t total) {
    return std::min(total + 1, std::bit_ceil(std::max(filled + 1, kSmallestMessageArea)));
}

// Why a text could not get its room.
enum class Room : uint8_t { kMade, kNoMemory, kOverBudget, kOverShare };

// Adds `bytes` to what `used` counts unless that would pass `limit`.
bool draw(std::atomic<uint64_t>& used, uint64_t bytes, uint64_t limit) {
    if (used.fetch_add(bytes) + bytes <= limit) return true;
    used.fetch_sub(bytes);
    return false;
}

// Takes `bytes` of the record's budget, and of its address's share where
// that is counted.
Room draw_budget(ws_message* m, uint64_t bytes) {
    if (m->budget == nullptr) return Room::kMade;
    if (!draw(m->budget->used, bytes, m->budget->limit)) return Room::kOverBudget;
    if (m->address_share == nullptr || draw(*m->address_share, bytes, m->budget->address_limit))
        return Room::kMade;
    m->budget->used.fetch_sub(bytes);
    return Room::kOverShare;
}

void give_back(ws_message* m, uint64_t bytes) {
    if (m->budget != nullptr) m->budget->used.fetch_sub(bytes);
    if (m->address_share != nullptr) m->address_share->fetch_sub(bytes);
}

// Gives the text room for `area` bytes (a terminator included), drawing on
// the record's budget; the old text stays in place when that fails.
Room make_room(ws_message* m, uint64_t area) {
    if (m->msg != nullptr && area <= m->room) return Room::kMade;
    const uint64_t growth = area - m->room;
    if (const Room drawn = draw_budget(m, growth); drawn != Room::kMade) return drawn;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[area]);
    if (grown == nullptr) {
        give_back(m, growth);
        return Room::kNoMemory;
    }
    if (m->msg != nullptr) std::memcpy(grown.get(), m->msg.get(), m->len);
    m->msg = std::move(grown);
    m->room = area;
    return Room::kMade;
}

// The end of a connection whose text got no room.
ReadResult no_room(Room why, uint64_t at, ws_connection_close status, Allocation which) {
    if (why == Room::kOverBudget) return ended(at, CLOSE_BIG, ReadFault::kOverBudget);
    if (why == Room::kOverShare) return ended(at, CLOSE_BIG, ReadFault::kOverShare);
    return out_of_memory(at, status, which);
}

// Checks the whole header in m->head and sets the record up for the frame's
// payload; kNeedMore when the frame may go on.
ReadResult begin_frame(ws_message* m, uint64_t at) {
    const uint8_t byte0 = m->head[0];
    const uint8_t byte1 = m->head[1];
    const bool control = is_ping_or_pong(byte0);
    // Control frames are never fragmented and never longer than 125 bytes.
    if (control && ((byte0 & kFin) == 0 || (byte1 & kLengthBits) > kControlPayloadMax))
        return ended(at, CLOSE_PROTOCOL);
    if ((byte1 & kMask) == 0) return ended(at, CLOSE_PROTOCOL, ReadFault::kUnmasked, byte1);
    const uint64_t header = header_size(m->head, m->head_have);
    uint64_t payload = byte1 & kLengthBits;
    if (header == kMediumHeader) {
        uint16_t wire;
        std::memcpy(&wire, m->head + kLeadBytes, sizeof wire);
        payload = ntohs(wire);
    } else if (header == kLongHeader) {
        uint64_t wire;
        std::memcpy(&wire, m->head + kLeadBytes, sizeof wire);
        payload = ntohl64(wire);
    }
    std::memcpy(m->mask, m->head + header - sizeof m->mask, sizeof m->mask);
    if (control) {
        m->control_len = 0;
    } else {
        if (m->opcode == 0) m->opcode = byte0;
        if (payload > MAXMESSAGE - m->announced) return ended(at, CLOSE_BIG, ReadFault::kTooBig);
        m->announced += payload;
    }
    m->frame_left = payload;
    m->frame_done = 0;
    m->in_payload = true;
    return {ReadEvent::kNeedMore, at};
}

// Unmasks `count` payload bytes of the current frame into `to`.
void unmask(ws_message* m, const char* from, uint64_t count, char* to) {
    for (uint64_t k = 0; k < count; ++k)
        to[k] = static_cast<char>(from[k] ^ m->mask[(m->frame_done + k) % sizeof m->mask]);
}

// Only text (and binary, where the record takes it) keeps the connection open; byte 0 of the
// message's first frame with any bit besides FIN and the opcode is unexpected.
ReadResult finish_message(ws_message* m, uint64_t at) {
    if (m->msg != nullptr) m->msg[m->len] = '\0';
    switch (m->opcode & ~kFin) {
        case kClose:
            return ended(at, CLOSE_NORMAL);
        case kBinary:
            return m->binary ? ReadResult{ReadEvent::kMessage, at} : ended(at, CLOSE_TYPE);
        case kText:
            return {ReadEvent::kMessage, at};
        default:
            return ended(at, CLOSE_UNEXPECTED);
    }
}

// Where the hybi-00 end byte lies among `count` bytes; `count` when it is
// not there.
uint64_t end_byte_at(const char* from, uint64_t count) {
    const void* const end = std::memchr(from, kHybi00End, count);
    return end != nullptr ? static_cast<uint64_t>(static_cast<const char*>(end) - from) : count;
}

}  // namespace

ReadResult parseMessage(ws_message* m, const char* bytes, uint64_t len) {
    uint64_t at = 0;
    for (;;) {
        if (!m->in_payload) {
            while (m->head_have < header_size(m->head, m->head_have)) {
                if (at == len) return {ReadEvent::kNeedMore, at};
                m->head[m->head_have++] = static_cast<uint8_t>(bytes[at++]);
            }
            const ReadResult begun = begin_frame(m, at);
            if (begun.event == ReadEvent::kEnd) return begun;
        }
        const uint64_t take = std::min(m->frame_left, len - at);
        const bool control = is_ping_or_pong(m->head[0]);
        if (control) {
            unmask(m, bytes + at, take, m->control + kControlHeader + m->control_len);
            m->control_len = static_cast<uint8_t>(m->control_len + take);
        } else if (m->discard) {
            m->len += take;
        } else {
            const Room room = make_room(m, message_area(m->len + take, m->announced));
            // A payload that has begun ends as one that stopped coming.
            if (room != Room::kMade)
                return no_room(room, at, m->frame_done == 0 ? CLOSE_UNEXPECTED : CLOSE_POLICY,
                               Allocation::MessageText);
            unmask(m, bytes + at, take, m->msg.get() + m->len);
            m->len += take;
        }
        at += take;
        m->frame_done += take;
        m->frame_left -= take;
        if (m->frame_left > 0) return {ReadEvent::kNeedMore, at};
        m->in_payload = false;
        m->head_have = 0;
        if (control) {
            if ((m->head[0] & ~kFin) != kPing) return {ReadEvent::kPong, at};
            // The pong carries the ping's payload; a server's frames are never masked.
            m->control[0] = static_cast<char>(kFin | kPong);
            m->control[1] = static_cast<char>(m->control_len);
            ReadResult found{ReadEvent::kPing, at};
            found.reply = {m->control, static_cast<size_t>(kControlHeader + m->control_len)};
            return found;
        }
        if ((m->head[0] & kFin) != 0) return finish_message(m, at);
    }
}

ReadResult getWholeMessage(ws_message* m, const char* bytes, uint64_t len) {
    uint64_t at = 0;
    if (!m->in_text) {
        if (len == 0) return {ReadEvent::kNeedMore, 0};
        switch (static_cast<uint8_t>(bytes[0])) {
            case kHybi00End:
                return ended(len, CLOSE_NORMAL);
            case kHybi00Start:
                m->in_text = true;
                at = 1;
                break;
            default:
                return {ReadEvent::kMessage, len};  // not a message: dropped
        }
    }
    const uint64_t count = len - at;
    const uint64_t text = end_byte_at(bytes + at, count);
    if (m->discard) {
        m->len += text;
    } else {
        const Allocation site =
            m->msg == nullptr ? Allocation::Hybi00Text : Allocation::Hybi00Growth;
        const Room room = make_room(m, std::bit_ceil(m->len + text + 1));
        if (room != Room::kMade) return no_room(room, len, CLOSE_UNEXPECTED, site);
        std::memcpy(m->msg.get() + m->len, bytes + at, text);
        m->len += text;
        m->msg[m->len] = '\0';
    }
    if (text < count) {
        m->in_text = false;
        if (m->msg != nullptr) m->len = std::strlen(m->msg.get());  // a zero byte ends the text
        return {ReadEvent::kMessage, at + text + 1};
    }
    if (m->len > kMaxHybi00Text) return ended(len, CLOSE_UNEXPECTED);
    return {ReadEvent::kNeedMore, len};
}

ReadResult read_message_bytes(Encoding encoding, ws_message* m, const char* bytes, uint64_t len) {
    switch (encoding) {
        case Encoding::kFrames:
            return parseMessage(m, bytes, len);
        case Encoding::kTexts:
            return getWholeMessage(m, bytes, len);
        case Encoding::kNone:
            break;
    }
    return ended(0, CLOSE_PROTOCOL);  // no message framing for this version
}

bool message_begun(const ws_message* m) { return m->head_have > 0 || m->in_payload || m->in_text; }

bool message_in_payload(const ws_message* m) { return m->in_payload; }

std::size_t frame_header(Opcode opcode, uint64_t len, uint8_t* head) {
    head[0] = kFin | opcode;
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

uint64_t ntohl64(uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) return value;
    const uint64_t high = htonl(static_cast<uint32_t>(value));
    const uint64_t low = htonl(static_cast<uint32_t>(value >> 32));
    return (high << 32) | low;
}

void frame_message(Encoding encoding, Opcode opcode, std::string_view payload, std::string& out) {
    switch (encoding) {
        case Encoding::kFrames: {
            uint8_t head[FRAME_HEADER_OUT_MAX];
            out.append(reinterpret_cast<const char*>(head),
                       frame_header(opcode, payload.size(), head));
            out.append(payload);
            break;
        }
        case Encoding::kTexts:
            out += static_cast<char>(kHybi00Start);
            out.append(payload);
            out += static_cast<char>(kHybi00End);
            break;
        case Encoding::kNone:
            break;
    }
}

}  // namespace relay
