// Which subprotocol a handshake answers. The console protocol's token is
// chosen here, beside the first design's "chat" and "echo", because the
// choice is the handshake's; what the console protocol says once chosen is
// the relay's (bridge/console_protocol.h). Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace relay::subprotocol {

// The console protocol's token, as offered and as echoed.
inline constexpr std::string_view kConsole = "board-console.1";

// What the handshake answers in Sec-WebSocket-Protocol. "chat" and "echo"
// are the first design's; they change nothing but the echo.
enum class Subprotocol : uint8_t { kNone, kChat, kEcho, kConsole };

// What the protocol header lines of one request offered so far.
struct Offer {
    bool console = false;                     // kConsole was offered as a token
    Subprotocol legacy = Subprotocol::kNone;  // the first design's choice
};

// Adds one header value to what earlier lines offered. The console is
// offered only as a whole token of the comma-separated list (tokens are
// case-sensitive: a browser refuses an echo that differs from its offer);
// the legacy choice stays as it always was: "chat" anywhere in the value,
// else "echo" anywhere, else what an earlier line chose.
Offer read_offer(std::string_view value, Offer earlier);

// The subprotocol answered: the console for a version with binary frames
// (RFC 6455, hybi-10, hybi-07) that offered it, else the legacy choice.
Subprotocol choose(const Offer& offer, bool binary_frames);

// The token echoed for a subprotocol; empty for none.
std::string_view name_of(Subprotocol subprotocol);

}  // namespace relay::subprotocol
