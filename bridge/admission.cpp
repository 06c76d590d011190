#include "bridge/admission.h"

#include <cctype>
#include <string_view>

#include "websocket/Errors.h"

namespace relay {

namespace {

auth::OriginPolicy allowed_origins;
auth::Gate* sign_in = nullptr;

// Longest text of the client's quoted in a console line: enough to tell an
// origin or a user name, never a screenful.
constexpr size_t kQuotedMost = 120;

// The client's text as the console may show it: control characters could
// forge or hide lines.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text.substr(0, kQuotedMost))
        out += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
    if (text.size() > kQuotedMost) out += "...";
    return out + '"';
}

std::optional<Denial> origin_denial(const ws_header* h) {
    // A program names no origin; only a browser's page has one to check.
    if (!h->origin || auth::origin_allowed(*h->origin, h->host.value_or(""), allowed_origins))
        return std::nullopt;
    return Denial{
        "The page's origin " + quoted(*h->origin) +
            " is not the host it asked for; if that page is yours, allow it with --origin",
        refusals::kForbidden};
}

std::optional<Denial> sign_in_denial(ws_client* client, const ws_header* h) {
    const auth::Admission a =
        auth::admit(*sign_in, client->peer_address, h->authorization.value_or(""),
                    h->cookie.value_or(""), true);
    const std::string from = std::string(" from ") + client->client_ip.data();
    // The turned-away line once per address and minute; then no block at all.
    const std::string turned_away =
        a.report_due ? auth::turned_away_line(client->peer_address) : "";
    switch (a.verdict) {
        case auth::Verdict::kAdmitted:
            if (a.user != nullptr) {
                client->watch_only = a.user->role == auth::Role::kWatch;
                client->user = a.user->name;
                client->line = a.user->line;
            }
            return std::nullopt;
        case auth::Verdict::kNoCredentials:
            return Denial{"No credentials and no panel session" + from +
                              ": sign in on the panel's page first",
                          refusals::kUnauthorized};
        case auth::Verdict::kWrongCredentials:
            return Denial{a.report_due ? turned_away : "Sign-in failed" + from,
                          refusals::kUnauthorized};
        case auth::Verdict::kTurnedAway:
            return Denial{turned_away, refusals::kTooManyRequests};
    }
    return std::nullopt;
}

}  // namespace

static_assert(std::string_view(refusals::kUnauthorized).find(auth::kChallengeLine) !=
                  std::string_view::npos,
              "the relay asks for the panel's sign-in");

void admission_configure(auth::OriginPolicy origins, auth::Gate* gate) {
    allowed_origins = std::move(origins);
    sign_in = gate;
}

bool hostAccepted(int32_t hostallow, const net::PeerAddress& peer, const ws_header& h) {
    if (hostallow != 0) return true;
    if (!net::is_loopback(peer)) return false;
    if (!h.host) return true;
    return h.host->substr(0, h.host->find(':')) == "localhost";
}

std::optional<Denial> admission_denial(ws_client* client, const ws_header& request) {
    if (auto denied = origin_denial(&request)) return denied;
    if (sign_in == nullptr) return std::nullopt;
    return sign_in_denial(client, &request);
}

std::shared_ptr<const auth::Users> admission_users_if_changed(uint64_t& seen) {
    if (sign_in == nullptr) return nullptr;
    const uint64_t now = sign_in->users.generation();
    if (now == seen) return nullptr;
    seen = now;
    return sign_in->users.current();
}

}  // namespace relay
