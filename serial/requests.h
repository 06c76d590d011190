// What a client may ask of the device beside bytes, and the states the port
// goes through, as the device side knows them. The console protocol reads
// them from its texts and names them in its events (bridge/console_protocol.h);
// the serial side carries them out and reports them without knowing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace relay::serial {

enum class ModemLine : uint8_t { kDtr, kRts };

struct Break {
    std::chrono::milliseconds length;
};
// Sets DTR, RTS or both; an absent line keeps its state.
struct SetLines {
    std::optional<bool> dtr;
    std::optional<bool> rts;
};
// Asserts the line, holds it for `length`, releases it.
struct Pulse {
    ModemLine line;
    std::chrono::milliseconds length;
};
using Request = std::variant<Break, SetLines, Pulse>;

enum class PortState : uint8_t {
    kOpen,    // the port opened
    kClosed,  // the relay closed it: no client left
    kGone,    // it failed or was unplugged
    kBack,    // it opened again after it was gone
};

}  // namespace relay::serial
