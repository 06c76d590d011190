#include "bridge/history.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>

#include "serial/utf8.h"
#include "websocket/Communicate.h"
#include "websocket/versions.h"

namespace relay {

// Packets one after another, each its length, then its text. Only the
// serial reader writes, and only after `used`; a snapshot reads before the
// end it noted.
struct HistoryBlock {
    std::unique_ptr<char[]> bytes;
    std::size_t room = 0;
    std::size_t used = 0;
};

namespace {

using PacketLength = uint32_t;
constexpr std::size_t kLengthBytes = sizeof(PacketLength);
// The smallest block holds the largest packet the reader hands over (1 KiB)
// with room to spare.
constexpr std::size_t kSmallestBlock = 8 * 1024;
// Few blocks per history, so that a snapshot is a handful of pointers; not
// fewer, so that what the blocks hold beyond the capacity is little of it.
constexpr std::size_t kBlocksPerCapacity = 8;

// Under the client list's lock.
std::size_t capacity = 0;
std::size_t kept_bytes = 0;  // the kept packets' text
std::deque<std::shared_ptr<HistoryBlock>> blocks;
std::size_t oldest = 0;  // where the oldest kept packet begins in the first block

void forget() {
    blocks.clear();
    oldest = 0;
    kept_bytes = 0;
}

void drop_oldest() {
    const HistoryBlock& first = *blocks.front();
    PacketLength len = 0;
    std::memcpy(&len, first.bytes.get() + oldest, kLengthBytes);
    kept_bytes -= len;
    oldest += kLengthBytes + len;
    // The newest packet is never dropped, so a block emptied here is not
    // the one being written.
    if (oldest == first.used) {
        blocks.pop_front();
        oldest = 0;
    }
}

// The block the next `len` bytes of packet go into.
HistoryBlock& block_for(std::size_t len) {
    if (blocks.empty() || blocks.back()->room - blocks.back()->used < kLengthBytes + len) {
        auto block = std::make_shared<HistoryBlock>();
        block->room = std::max({kSmallestBlock, capacity / kBlocksPerCapacity, kLengthBytes + len});
        block->bytes.reset(new char[block->room]);
        blocks.push_back(std::move(block));
    }
    return *blocks.back();
}

}  // namespace

void history_set_capacity(std::size_t bytes) {
    capacity = bytes;
    forget();
}

bool history_enabled() { return capacity > 0; }

void history_keep(const char* text, std::size_t len) {
    if (capacity == 0) return;
    if (len > capacity) {
        // Older packets without this one would show a gap before the live
        // stream: a late joiner then starts with the live stream alone.
        forget();
        return;
    }
    HistoryBlock& block = block_for(len);
    const auto length = static_cast<PacketLength>(len);
    std::memcpy(block.bytes.get() + block.used, &length, kLengthBytes);
    std::memcpy(block.bytes.get() + block.used + kLengthBytes, text, len);
    block.used += kLengthBytes + len;
    kept_bytes += len;
    while (kept_bytes > capacity) drop_oldest();
}

HistorySnapshot history_snapshot() {
    HistorySnapshot kept;
    if (blocks.empty()) return kept;
    kept.blocks.assign(blocks.begin(), blocks.end());
    kept.from = oldest;
    kept.to = blocks.back()->used;
    kept.bytes = kept_bytes;
    return kept;
}

std::string history_frames(const HistorySnapshot& kept, ws_type type, framing::Opcode opcode) {
    const versions::Encoding encoding = versions::kTable[type].writes;
    std::string out;
    if (encoding == versions::Encoding::kNone) return out;
    std::string repaired;
    for (std::size_t i = 0; i < kept.blocks.size(); ++i) {
        const HistoryBlock& block = *kept.blocks[i];
        // Only the last block may have grown since: a block before it was
        // full when the next one began, before the snapshot was taken.
        const std::size_t end = i + 1 == kept.blocks.size() ? kept.to : block.used;
        for (std::size_t at = i == 0 ? kept.from : 0; at < end;) {
            PacketLength len = 0;
            std::memcpy(&len, block.bytes.get() + at, kLengthBytes);
            std::string_view packet(block.bytes.get() + at + kLengthBytes, len);
            at += kLengthBytes + len;
            if (opcode == framing::kText) {
                // Each packet repaired alone, exactly as it went out live.
                repaired.resize(packet.size() * UTF8_REPAIR_GROWTH);
                packet = {repaired.data(),
                          utf8_repair(packet.data(), packet.size(), repaired.data())};
            }
            frame_message(encoding, opcode, packet, out);
        }
    }
    return out;
}

}  // namespace relay
