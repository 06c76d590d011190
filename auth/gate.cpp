#include "auth/gate.h"

#include <ctime>

#include "auth/credentials.h"
#include "auth/session.h"

namespace auth {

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
                a.user = user->name;
                return a;
            }
        }
    }
    if (authorization.empty()) return a;
    const auto credentials = parse_basic(authorization);
    const User* const user = credentials ? a.users->find(credentials->user) : nullptr;
    if (credentials && password_matches(user, *a.users, credentials->password)) {
        a.verdict = Verdict::kAdmitted;
        a.user = user->name;
        return a;
    }
    a.verdict = Verdict::kWrongCredentials;
    a.report_due = gate.failures.fail(peer).report_due;
    return a;
}

}  // namespace auth
