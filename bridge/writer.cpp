#include "bridge/writer.h"

namespace relay::writer {

Decision Keyboard::take(ClientId who, const console_protocol::Holder& identity,
                        Clock::time_point now) {
    if (holds(who) && !idle(now)) {
        last_write_ = now;
        return {Outcome::kYours, false};
    }
    if (identity_ && !holds(who) && !idle(now)) return {Outcome::kHeld, false};
    // Free, idle, or the client's own idle hold taken again: it is a
    // change only when someone else held it or nobody did.
    const bool changed = !holds(who);
    identity_ = identity;
    who_ = who;
    last_write_ = now;
    return {Outcome::kYours, changed};
}

Decision Keyboard::release(ClientId who) {
    if (!holds(who)) return {Outcome::kNotYours, false};
    clear();
    return {Outcome::kFree, true};
}

Decision Keyboard::write(ClientId who, Clock::time_point now) {
    const bool expired = expire(now);
    if (!holds(who)) return {identity_ ? Outcome::kHeld : Outcome::kNotYours, expired};
    last_write_ = now;
    return {Outcome::kYours, false};
}

bool Keyboard::leave(ClientId who) {
    if (!holds(who)) return false;
    clear();
    return true;
}

bool Keyboard::expire(Clock::time_point now) {
    if (!identity_ || !idle(now)) return false;
    clear();
    return true;
}

}  // namespace relay::writer
