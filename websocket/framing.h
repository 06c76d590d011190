// The numbers of the WebSocket framing on the wire, shared by the frame
// reader, the frame writer and the close frames.
#pragma once

#include <cstdint>

namespace relay::framing {

// Byte 0 of a frame: FIN in the top bit, the opcode in the low four.
inline constexpr uint8_t kFin = 0x80;
enum Opcode : uint8_t {
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// Byte 1: MASK in the top bit, then the payload length or the marker of a
// longer length form.
inline constexpr uint8_t kMask = 0x80;
inline constexpr uint8_t kLengthBits = 0x7F;
inline constexpr uint8_t kLongestShortLength = 125;
inline constexpr uint8_t kLength16 = 126;
inline constexpr uint8_t kLength64 = 127;

// hybi-00 and hixie-75 frame a text as kHybi00Start text kHybi00End; the two
// bytes kHybi00End kHybi00Start close the connection.
inline constexpr uint8_t kHybi00Start = 0x00;
inline constexpr uint8_t kHybi00End = 0xFF;

}  // namespace relay::framing
