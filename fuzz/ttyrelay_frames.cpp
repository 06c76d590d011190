// The relay's message readers on arbitrary bytes from a client: the first
// byte picks the protocol version (and with its top bit, a relay that takes
// binary messages), the second where the rest is split in
// two, as two receives would hand it over. Messages are read one after
// another, as the service thread does, until one ends the connection or the
// bytes run out.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "websocket/Communicate.h"
#include "websocket/versions.h"

using namespace relay;

namespace {

constexpr ws_type kVersions[] = {RFC6455, HYBI10, HYBI07, HYBI00, HIXIE75};

// Reads `bytes` to their end; false once a reader ended the connection.
bool read_part(versions::Encoding encoding, std::unique_ptr<ws_message>& m,
               std::string_view bytes) {
    uint64_t at = 0;
    while (at < bytes.size()) {
        const ReadResult r =
            read_message_bytes(encoding, m.get(), bytes.data() + at, bytes.size() - at);
        // Every call takes at least a byte until the end: a reader that took
        // none would loop for ever in the service thread.
        if (r.consumed == 0 && r.event != ReadEvent::kEnd) std::abort();
        if (r.consumed > bytes.size() - at) std::abort();
        at += r.consumed;
        if (r.event == ReadEvent::kEnd) return false;
        if (r.event == ReadEvent::kMessage) {
            if (m->msg != nullptr && m->msg[m->len] != '\0') std::abort();
            const bool binary = m->binary;
            m = std::make_unique<ws_message>();
            m->binary = binary;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    constexpr uint8_t kBinaryBit = 0x80;
    const ws_type type =
        kVersions[(data[0] & ~kBinaryBit) % (sizeof kVersions / sizeof kVersions[0])];
    const versions::Encoding encoding = versions::kTable[type].reads;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t split = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
    auto m = std::make_unique<ws_message>();
    m->binary = (data[0] & kBinaryBit) != 0;
    if (read_part(encoding, m, bytes.substr(0, split))) read_part(encoding, m, bytes.substr(split));
    return 0;
}
