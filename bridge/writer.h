// Who holds the keyboard under --writers one: at most one client writes to
// the device at a time. Pure: the decisions on take, release, a write, a
// client leaving and the idle time, each given the time it happens at; the
// service threads keep the state under their lock and tell the clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "bridge/console_protocol.h"

namespace relay::writer {

using Clock = std::chrono::steady_clock;

// --writer-idle: a holder that writes nothing for this long loses the
// keyboard. A minute lets a person read the device's answer before typing
// again; an hour is as long as anyone may keep others off the device.
inline constexpr std::chrono::seconds kDefaultIdle{60};
inline constexpr std::chrono::seconds kMinIdle{1};
inline constexpr std::chrono::seconds kMaxIdle{3600};

// Which client: any number unique among the clients connected at once.
using ClientId = std::uintptr_t;

enum class Outcome : uint8_t {
    kYours,    // the client holds the keyboard (taken now, held already, or written with)
    kHeld,     // another client holds it and is not idle: refused
    kFree,     // released: nobody holds it now
    kNotYours  // a release or a write by a client that does not hold it
};

// An outcome, and whether the holder changed with it: every protocol client
// is then told.
struct Decision {
    Outcome outcome;
    bool changed = false;
};

class Keyboard {
public:
    explicit Keyboard(std::chrono::seconds idle = kDefaultIdle) : idle_(idle) {}

    // Takes the keyboard when it is free, idle, or the client's already.
    Decision take(ClientId who, const console_protocol::Holder& identity, Clock::time_point now);
    // Gives it back; refused unless the client holds it.
    Decision release(ClientId who);
    // A write (bytes or a request) by `who`: allowed only to the holder, whose
    // idle time starts again. A holder idle past its time has lost the
    // keyboard already, even before expire() noticed.
    Decision write(ClientId who, Clock::time_point now);
    // The client's connection ended; changed when it held the keyboard.
    bool leave(ClientId who);
    // Frees the keyboard of a holder idle past its time; true when it did.
    bool expire(Clock::time_point now);

    // The holder, or none.
    const std::optional<console_protocol::Holder>& holder() const { return identity_; }
    bool holds(ClientId who) const { return identity_.has_value() && who_ == who; }

private:
    bool idle(Clock::time_point now) const { return now - last_write_ >= idle_; }
    void clear() { identity_.reset(); }

    std::chrono::seconds idle_;
    std::optional<console_protocol::Holder> identity_;
    ClientId who_ = 0;
    Clock::time_point last_write_{};
};

}  // namespace relay::writer
