#include "auth/failures.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "codec/decimal.h"

namespace auth {

namespace {

using Clock = std::chrono::steady_clock;  // the same for every process of the machine

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Slot {
    net::PeerAddress address;
    bool used = false;
    uint32_t failures = 0;
    int64_t window_start = 0;  // the first failure counted
    int64_t turned_away_until = 0;
    int64_t next_report = 0;
    int64_t last_seen = 0;
};

std::chrono::milliseconds window_from_environment() {
    const char* const text = std::getenv(kTestFailureWindowVariable);
    const auto shorter = parse_decimal(text != nullptr ? text : "", 1,
                                       static_cast<uint64_t>(kFailureWindow.count()));
    return shorter ? std::chrono::milliseconds(*shorter) : kFailureWindow;
}

}  // namespace

struct FailureTable::Table {
    RobustMutex lock;
    std::array<Slot, kSlots> slots;

    // The address's slot, or a slot made for it.
    Slot& slot_for(const net::PeerAddress& address, int64_t now) {
        const auto found = std::ranges::find_if(
            slots, [&](const Slot& s) { return s.used && s.address == address; });
        if (found != slots.end()) return *found;
        // Free first, then the longest unseen of those not turned away.
        const auto by_age = [now](const Slot& a, const Slot& b) {
            const auto rank = [now](const Slot& s) {
                return std::tuple(s.used, s.turned_away_until > now, s.last_seen);
            };
            return rank(a) < rank(b);
        };
        Slot& taken = *std::ranges::min_element(slots, by_age);
        taken = Slot{address, true, 0, 0, 0, 0, now};
        return taken;
    }
};

std::string turned_away_line(const net::PeerAddress& address) {
    return std::string("Too many failed sign-ins from ") + net::to_text(address).data() +
           ": answered 429 for a minute";
}

FailureTable::FailureTable() : window_(window_from_environment()) {}

FailureTable::~FailureTable() = default;

bool FailureTable::ok() const { return shared_.ok() && shared_->lock.ready(); }

namespace {

// Turned away now; the console hears of it once per window.
FailureState turned_away(Slot& slot, int64_t now, int64_t window) {
    FailureState state{true, now >= slot.next_report};
    if (state.report_due) slot.next_report = now + window;
    return state;
}

}  // namespace

FailureState FailureTable::check(const net::PeerAddress& address) {
    const std::lock_guard guard(shared_->lock);
    const int64_t now = now_ms();
    const auto found = std::ranges::find_if(
        shared_->slots, [&](const Slot& s) { return s.used && s.address == address; });
    if (found == shared_->slots.end() || found->turned_away_until <= now) return {};
    found->last_seen = now;
    return turned_away(*found, now, window_.count());
}

FailureState FailureTable::fail(const net::PeerAddress& address) {
    const std::lock_guard guard(shared_->lock);
    const int64_t now = now_ms();
    const int64_t window = window_.count();
    Slot& slot = shared_->slot_for(address, now);
    slot.last_seen = now;
    if (slot.failures == 0 || now - slot.window_start >= window) {
        slot.failures = 0;
        slot.window_start = now;
    }
    if (++slot.failures < kFailuresAllowed) return {};
    slot.failures = 0;
    slot.turned_away_until = now + window;
    return turned_away(slot, now, window);
}

}  // namespace auth
