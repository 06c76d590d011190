// What each protocol version means for the relay, in one table: how its
// messages are read, how text goes out and how the connection is closed,
// and how its opening handshake is answered. Every part that differs by
// version looks its row up here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "websocket/framing.h"
#include "websocket/records.h"

namespace relay::versions {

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
    std::string_view close;  // the close frame, without a status code; none for some
};

namespace detail {
inline constexpr char kFrameClose[] = {static_cast<char>(framing::kFin | framing::kClose), 0};
inline constexpr char kTextsClose[] = {static_cast<char>(framing::kHybi00End),
                                       static_cast<char>(framing::kHybi00Start)};
inline constexpr Version kUnanswered{Encoding::kNone, Encoding::kNone, Opening::kNone, {}};
inline constexpr Version kFramed{
    Encoding::kFrames, Encoding::kFrames, Opening::kKey, {kFrameClose, sizeof kFrameClose}};
}  // namespace detail

// Indexed by ws_type.
inline constexpr std::array<Version, HTTP + 1> kTable{{
    detail::kUnanswered,  // UNKNOWN
    detail::kFramed,      // RFC6455
    detail::kFramed,      // HYBI10
    detail::kFramed,      // HYBI07
    {Encoding::kTexts,
     Encoding::kTexts,
     Opening::kChallenge,
     {detail::kTextsClose, sizeof detail::kTextsClose}},         // HYBI00
    {Encoding::kTexts, Encoding::kNone, Opening::kHixie75, {}},  // HIXIE75
    detail::kUnanswered,                                         // HTTP
}};

}  // namespace relay::versions
