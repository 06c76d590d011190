// Who may open the relay: a local peer naming the local host (unless
// foreign hosts are allowed), the page's origin, and, with a password file,
// the client's credentials or the panel's session. Decided after the
// request is parsed and before the client is answered or listed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/gate.h"
#include "auth/origin.h"
#include "bridge/client.h"
#include "net/address.h"
#include "websocket/records.h"

namespace relay {

// Set once at start-up, before any client is served: the origins allowed
// besides the requested host's, and the sign-in gate (null: no sign-in).
void admission_configure(auth::OriginPolicy origins, auth::Gate* gate);

// Why a client is turned away: the console's message (empty for none: an
// address already named this minute) and the status with its header lines.
struct Denial {
    std::string message;
    const char* status;
};

// The host rule, checked as soon as the request's lines are read. Local
// only (`hostallow` 0) means local: a peer off loopback is refused whatever
// Host it names, and a local peer must still name localhost when it names
// a host.
bool hostAccepted(int32_t hostallow, const net::PeerAddress& peer, const ws_header& h);

// The origin and sign-in checks of the client's valid request: nothing
// when the client may in (marking a user who may only watch); otherwise why
// not.
std::optional<Denial> admission_denial(ws_client* client, const ws_header& request);

// The users as the password file holds them now, when that is another
// reading than `seen` (which becomes this one); null when it is the same,
// or without sign-in. One stat when the file did not change.
std::shared_ptr<const auth::Users> admission_users_if_changed(uint64_t& seen);

}  // namespace relay
