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

// What a slot counts for: an address and a name, or an address over all
// names. A name is kept whole up to kMaxUserName bytes; longer ones, which
// no file lists, share one count per address.
struct Key {
    net::PeerAddress address;
    bool whole_address = false;
    uint8_t name_size = 0;  // kMaxUserName + 1 for every longer name
    std::array<char, kMaxUserName> name{};

    bool operator==(const Key&) const = default;
};

static_assert(kMaxUserName < UINT8_MAX, "a name's size fits its byte");

Key name_key(const net::PeerAddress& address, std::string_view name) {
    Key key{address};
    key.name_size = static_cast<uint8_t>(std::min(name.size(), kMaxUserName + 1));
    std::copy_n(name.begin(), std::min(name.size(), kMaxUserName), key.name.begin());
    return key;
}

Key address_key(const net::PeerAddress& address) { return Key{address, true}; }

struct Slot {
    Key key;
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

// Turned away now; the console hears of it once per window.
FailureState turned_away(Slot& slot, int64_t now, int64_t window) {
    FailureState state{true, now >= slot.next_report};
    if (state.report_due) slot.next_report = now + window;
    return state;
}

// Counts a failure in `slot`; turns it away at the `allowed`th in a window.
FailureState count_failure(Slot& slot, uint32_t allowed, int64_t now, int64_t window) {
    slot.last_seen = now;
    if (slot.failures == 0 || now - slot.window_start >= window) {
        slot.failures = 0;
        slot.window_start = now;
    }
    if (++slot.failures < allowed) return {};
    slot.failures = 0;
    slot.turned_away_until = now + window;
    return turned_away(slot, now, window);
}

}  // namespace

struct FailureTable::Table {
    RobustMutex lock;
    std::array<Slot, kSlots> slots;

    Slot* find(const Key& key) {
        const auto found =
            std::ranges::find_if(slots, [&](const Slot& s) { return s.used && s.key == key; });
        return found == slots.end() ? nullptr : &*found;
    }

    // The key's slot, or a slot made for it.
    Slot& slot_for(const Key& key, int64_t now) {
        if (Slot* const found = find(key)) return *found;
        // Free first, then the longest unseen of those not turned away.
        const auto by_age = [now](const Slot& a, const Slot& b) {
            const auto rank = [now](const Slot& s) {
                return std::tuple(s.used, s.turned_away_until > now, s.last_seen);
            };
            return rank(a) < rank(b);
        };
        Slot& taken = *std::ranges::min_element(slots, by_age);
        taken = Slot{key, true, 0, 0, 0, 0, now};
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

FailureState FailureTable::check(const net::PeerAddress& address, std::string_view name) {
    const std::lock_guard guard(shared_->lock);
    const int64_t now = now_ms();
    for (const Key& key : {address_key(address), name_key(address, name)}) {
        Slot* const slot = shared_->find(key);
        if (slot == nullptr || slot->turned_away_until <= now) continue;
        slot->last_seen = now;
        return turned_away(*slot, now, window_.count());
    }
    return {};
}

FailureState FailureTable::fail(const net::PeerAddress& address, std::string_view name) {
    const std::lock_guard guard(shared_->lock);
    const int64_t now = now_ms();
    const int64_t window = window_.count();
    const FailureState whole = count_failure(shared_->slot_for(address_key(address), now),
                                             kFailuresPerAddress, now, window);
    const FailureState named = count_failure(shared_->slot_for(name_key(address, name), now),
                                             kFailuresAllowed, now, window);
    return {whole.turned_away || named.turned_away, whole.report_due || named.report_due};
}

}  // namespace auth
