#include "bridge/history.h"

#include <cstdlib>
#include <deque>

#include "bridge/Communicate.h"

namespace {

std::size_t capacity = 0;
std::size_t kept_bytes = 0;
std::deque<std::string> packets;

// Appends the frame of `text` that a client of `type` is sent.
void append_frame(const std::string& text, ws_type type, std::string& out) {
    ws_message m{};
    m.msg = const_cast<char*>(text.data());  // only read by the encoder
    m.len = text.size();
    if (encodeMessage(&m) == CONTINUE) {
        if (type == HYBI00) {
            out.append(m.hybi00, m.len + 2);
        } else {
            out.append(m.enc, m.enc_len);
        }
    }
    std::free(m.enc);
    std::free(m.hybi00);
}

}  // namespace

void history_set_capacity(std::size_t bytes) {
    capacity = bytes;
    packets.clear();
    kept_bytes = 0;
}

bool history_enabled() { return capacity > 0; }

void history_keep(const char* text, std::size_t len) {
    if (capacity == 0) return;
    if (len > capacity) {
        // Older packets without this one would show a gap before the live
        // stream: a late joiner then starts with the live stream alone.
        packets.clear();
        kept_bytes = 0;
        return;
    }
    packets.emplace_back(text, len);
    kept_bytes += len;
    while (kept_bytes > capacity) {
        kept_bytes -= packets.front().size();
        packets.pop_front();
    }
}

std::string history_frames(ws_type type) {
    std::string out;
    if (type != RFC6455 && type != HYBI10 && type != HYBI07 && type != HYBI00) return out;
    for (const std::string& text : packets) append_frame(text, type, out);
    return out;
}
