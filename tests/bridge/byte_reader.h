// Feeding the relay's message readers bytes, split in two at a chosen point,
// as two receives would hand them over: every split of the same bytes must
// read alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/Communicate.h"
#include "websocket/versions.h"

namespace protocol_test {

// What a reader found up to the first message or end: the pongs it asked
// for on the way, its last result and how many bytes it took through it.
struct Reading {
    relay::ReadResult last{relay::ReadEvent::kNeedMore, 0};
    size_t taken = 0;
    std::string pongs;
};

inline Reading read_split(relay::versions::Encoding encoding, relay::ws_message* m,
                          std::string_view bytes, size_t split) {
    Reading out;
    for (const std::string_view part : {bytes.substr(0, split), bytes.substr(split)}) {
        size_t at = 0;
        for (;;) {
            const relay::ReadResult r =
                relay::read_message_bytes(encoding, m, part.data() + at, part.size() - at);
            at += r.consumed;
            if (r.event == relay::ReadEvent::kPing) out.pongs += r.reply;
            if (r.event == relay::ReadEvent::kPing || r.event == relay::ReadEvent::kPong) {
                if (at < part.size()) continue;
                break;
            }
            if (r.event == relay::ReadEvent::kNeedMore) break;
            out.last = r;
            out.taken += at;
            return out;
        }
        out.taken += part.size();
    }
    return out;
}

// The split points worth trying: every one for short inputs; for long ones
// those near the start and the end (where the headers are) and a stride
// between, so that a table of megabyte messages stays quick under emulation.
inline std::vector<size_t> split_points(size_t size) {
    constexpr size_t kEverySplitUpTo = 4096;
    constexpr size_t kEdge = 64;
    constexpr size_t kStride = 997;
    std::vector<size_t> points;
    for (size_t at = 0; at <= size; ++at) {
        const bool edge = at <= kEdge || size - at <= kEdge;
        if (size <= kEverySplitUpTo || edge || at % kStride == 0) points.push_back(at);
    }
    return points;
}

// A reader at the start of a message; its text is freed when it goes.
struct FreshMessage {
    relay::ws_message m;
};

}  // namespace protocol_test
