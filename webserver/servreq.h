// Serving one connection: its request arrives through here, and its answer
// and the end of the connection go out through here.
#pragma once

#include <chrono>
#include <cstdint>

#include "auth/gate.h"
#include "net/address.h"
#include "net/connection.h"

namespace paneld {

struct ReqInfo;

// How reading a request ended.
enum class Arrival : uint8_t {
    kNothing,         // no answer is due: the time ran out, or the stream ended, first
    kRequest,         // a request to answer (a refused one included)
    kRequestAndMore,  // the same, and the client sent bytes past its end
};

// Receives the request before the deadline, header and body together, and
// parses it into `reqinfo`.
Arrival Get_Request(net::Connection& conn, ReqInfo* reqinfo, net::Deadline deadline);

// The bounds a child serves its one connection within, and whether it logs
// the request, set at start-up.
struct Service_Limits {
    std::chrono::seconds script_time;         // a script's longest run, then 504
    std::chrono::milliseconds send_progress;  // longest wait for the client to take more
    bool access_log = false;                  // a line per answered request (access_log.h)
};

// Who the connection comes from, the sign-in every request then needs
// (null: none), and the certificate it speaks TLS with (null: plain).
struct Service_Peer {
    net::PeerAddress address;
    auth::Gate* sign_in = nullptr;
    const net::TlsContext* tls = nullptr;
};

// Serves the connection's one request with the files and scripts under the
// server root `cwd`; when none arrives, says "Request header error" on the
// console and sends nothing. An answered request is logged, with
// `limits.access_log`, once its answer was sent. Over TLS the stream then
// ends with close_notify. Input left unread is drained before it returns,
// so that closing the connection then does not reset it.
void Service_Request(net::Connection& conn, const char* cwd, const Service_Limits& limits,
                     const Service_Peer& peer);

}  // namespace paneld
