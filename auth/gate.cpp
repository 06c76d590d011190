#include "auth/gate.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "auth/credentials.h"
#include "auth/session.h"

namespace auth {

// One lock per turn: a turn is a lock taken, so a process that ends
// during its hash gives its turn back as it goes.
struct HashTurns::Locks {
    std::array<RobustMutex, kHashesAtOnce> turns;
};

HashTurns::HashTurns() = default;
HashTurns::~HashTurns() = default;

bool HashTurns::ok() const {
    return shared_.ok() && std::ranges::all_of(shared_->turns, &RobustMutex::ready);
}

// A free turn if there is one; else the wait is for one picked so that
// waiters spread over the turns.
HashTurns::Turn::Turn(HashTurns& turns) {
    auto& all = turns.shared_->turns;
    for (RobustMutex& t : all) {
        if (t.try_lock()) {
            held_ = &t;
            return;
        }
    }
    static std::atomic<unsigned> waiters{0};
    held_ = &all[(static_cast<unsigned>(getpid()) + waiters++) % all.size()];
    held_->lock();
}

HashTurns::Turn::~Turn() { held_->unlock(); }

Admission admit(Gate& gate, const net::PeerAddress& peer, std::string_view authorization,
                std::string_view cookie_header, bool take_session) {
    Admission a;
    const FailureState before = gate.failures.check(peer);
    if (before.turned_away) {
        a.verdict = Verdict::kTurnedAway;
        a.report_due = before.report_due;
        return a;
    }
    a.users = gate.users.current();
    if (take_session) {
        if (const auto value = cookie_value(cookie_header, kSessionCookie)) {
            if (const User* user = session_user(*value, *a.users, std::time(nullptr))) {
                a.verdict = Verdict::kAdmitted;
                a.user = user;
                return a;
            }
        }
    }
    if (authorization.empty()) return a;
    const auto credentials = parse_basic(authorization);
    const User* const user = credentials ? a.users->find(credentials->user) : nullptr;
    bool matches = false;
    if (credentials) {
        const HashTurns::Turn turn(gate.hashing);
        matches = password_matches(user, *a.users, credentials->password);
    }
    if (matches) {
        a.verdict = Verdict::kAdmitted;
        a.user = user;
        return a;
    }
    a.verdict = Verdict::kWrongCredentials;
    a.report_due = gate.failures.fail(peer).report_due;
    return a;
}

}  // namespace auth
