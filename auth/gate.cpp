#include "auth/gate.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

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

Gate::Gate(std::string path, std::string key_path) : users(std::move(path)) {
    if (!users.start_error().empty()) return;
    if (key_path.empty()) key_path = default_session_key_path(users.path());
    auto key = load_or_create_session_key(key_path);
    if (key) {
        session_key = std::move(*key);
    } else {
        key_error_ = key.failure().words;
    }
}

const std::string& Gate::start_error() const {
    return users.start_error().empty() ? key_error_ : users.start_error();
}

std::string Gate::start_warning() const {
    const std::string& a = users.start_warning();
    const std::string& b = session_key.warning;
    return a.empty() || b.empty() ? a + b : a + "\r\n" + b;
}

namespace {

// Whether `password` is `user`'s (null: unknown), hashed in a turn. A
// refusal then waits until it has taken as long as the slowest hash of the
// file, outside the turn, so that neither the method of a listed name nor
// the absence of a name shows in the time.
bool password_checked(Gate& gate, const Users& users, const User* user,
                      const std::string& password) {
    std::chrono::steady_clock::duration spent{};
    bool matches = false;
    {
        const HashTurns::Turn turn(gate.hashing);
        const auto started = std::chrono::steady_clock::now();
        matches = password_matches(user, users, password);
        spent = std::chrono::steady_clock::now() - started;
    }
    if (!matches && spent < users.slowest_cost)
        std::this_thread::sleep_for(users.slowest_cost - spent);
    return matches;
}

}  // namespace

Admission admit(Gate& gate, const net::PeerAddress& peer, std::string_view authorization,
                std::string_view cookie_header, bool take_session) {
    Admission a;
    a.users = gate.users.current();
    if (take_session) {
        if (const auto value = cookie_value(cookie_header, kSessionCookie)) {
            const User* const user =
                session_user(*value, *a.users, gate.session_key, std::time(nullptr));
            if (user != nullptr) {
                a.verdict = Verdict::kAdmitted;
                a.user = user;
                return a;
            }
        }
    }
    if (authorization.empty()) return a;
    const auto credentials = parse_basic(authorization);
    // A malformed header counts as a failure of the empty name.
    const std::string_view name = credentials ? std::string_view(credentials->user) : "";
    const FailureState before = gate.failures.check(peer, name);
    if (before.turned_away) {
        a.verdict = Verdict::kTurnedAway;
        a.report_due = before.report_due;
        return a;
    }
    const User* const user = credentials ? a.users->find(name) : nullptr;
    if (credentials && password_checked(gate, *a.users, user, credentials->password)) {
        a.verdict = Verdict::kAdmitted;
        a.user = user;
        return a;
    }
    a.verdict = Verdict::kWrongCredentials;
    a.report_due = gate.failures.fail(peer, name).report_due;
    return a;
}

}  // namespace auth
