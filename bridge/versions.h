// What each protocol version means for the relay, in one table: how its
// messages are read, how text and close go out, and how its opening
// handshake is answered. Every part that differs by version asks here.
#pragma once

#include <cstdint>

#include "bridge/records.h"

namespace versions {

// A way of putting messages on the wire.
enum class Encoding : uint8_t {
    kNone,    // no messages: nothing is read or sent
    kFrames,  // hybi-07, hybi-10, RFC 6455: headed, masked frames
    kTexts,   // hybi-00 and hixie-75: 0x00 text 0xFF
};

// The key answer and the response layout of the opening handshake.
enum class Opening : uint8_t {
    kNone,       // a request with no WebSocket version: refused
    kKey,        // Sec-WebSocket-Accept from the key, "101 Switching Protocols"
    kChallenge,  // the MD5 answer to key1, key2 and key3, after the hybi-00 response
    kHixie75,    // no answer; the hixie-75 response
};

struct Version {
    Encoding reads;
    Encoding writes;  // hixie-75 clients complete the handshake but are sent nothing
    Opening opening;
};

constexpr Version version_of(ws_type type) {
    switch (type) {
        case RFC6455:
        case HYBI10:
        case HYBI07:
            return {Encoding::kFrames, Encoding::kFrames, Opening::kKey};
        case HYBI00:
            return {Encoding::kTexts, Encoding::kTexts, Opening::kChallenge};
        case HIXIE75:
            return {Encoding::kTexts, Encoding::kNone, Opening::kHixie75};
        case UNKNOWN:
        case HTTP:
            break;
    }
    return {Encoding::kNone, Encoding::kNone, Opening::kNone};
}

}  // namespace versions
