#include "webserver/servreq.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "auth/origin.h"
#include "auth/session.h"
#include "base/console.h"
#include "webserver/access_log.h"
#include "webserver/cgi.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"
#include "webserver/resource.h"
#include "webserver/resphead.h"

namespace paneld {

namespace {

// Bytes received at once: a usual header whole, and room for the longest
// line together with what follows it.
constexpr size_t kReceiveBuffer = 4096;
static_assert(kReceiveBuffer > MAX_REQ_LINE, "a cut line must never fill the buffer");

// Longest wait for a client to take the response and stop sending after its
// request was answered without reading all of it.
constexpr std::chrono::seconds kDrainTime{2};

// Where a script finds the user who signed in; set in the connection's own
// process, which has no other request, so no script ever sees another's.
constexpr const char* kUserVariable = "REMOTE_USER";
// Beside it, what that user may do: "write", or "watch" for a user whose
// line of the password file says so.
constexpr const char* kRoleVariable = "REMOTE_ROLE";

// Bytes dropped per receive while draining.
constexpr size_t kDrainBlock = 4096;

// Longest wait for room for TLS's close_notify after the response: a client
// that takes nothing more gets a bare close.
constexpr std::chrono::seconds kCloseNotifyTime{1};

// Holds the response's partial segments back until it is complete, so the
// header leaves with the first body bytes instead of in a segment of its own
// that the client must wake up for. On anything but a TCP socket the options
// fail and change nothing.
class CorkedResponse {
public:
    explicit CorkedResponse(int conn) : conn_(conn) { set(1); }
    ~CorkedResponse() { set(0); }  // sends what is held at once
    CorkedResponse(const CorkedResponse&) = delete;
    CorkedResponse& operator=(const CorkedResponse&) = delete;

private:
    void set(int on) const { setsockopt(conn_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int conn_;
};

// The file a request is answered with (a descriptor above 0), closed once.
class ResourceFile {
public:
    explicit ResourceFile(int fd) : fd_(fd) {}
    ~ResourceFile() {
        if (fd_ > 0) close(fd_);
    }
    ResourceFile(const ResourceFile&) = delete;
    ResourceFile& operator=(const ResourceFile&) = delete;

    int fd() const { return fd_; }
    void close_or_quit() {
        if (fd_ > 0 && close(std::exchange(fd_, 0)) < 0) Error_Quit("Error closing resource.");
    }

private:
    int fd_;
};

// Sends the response; returns the bytes of its body, which were all sent.
size_t send_response_or_quit(net::Connection& conn, int resource, const ReqInfo* reqinfo,
                             std::chrono::milliseconds progress) {
    const CorkedResponse corked(conn.fd());
    const bool ok = reqinfo->status == HTTP_OK;
    if (reqinfo->type == FULL) {
        ok ? Output_HTTP_HeadersOK(conn, reqinfo, progress)
           : Output_HTTP_HeadersError(conn, reqinfo, progress);
    }
    if (reqinfo->method == HEAD) return 0;
    if (!ok) return Return_Error_Msg(conn, reqinfo, progress);
    Return_Resource(conn, resource, reqinfo, progress);
    // The file's length, or the script output's; a file is sent whole or
    // its child ends.
    return reqinfo->length > 0 ? static_cast<size_t>(reqinfo->length) : 0;
}

// Speaks TLS with the client; false when the handshake failed, which the
// console hears of in one line. Nothing is answered then: there is no
// session to answer in.
bool start_tls(net::Connection& conn, const net::TlsContext& tls, const net::PeerAddress& peer,
               net::Deadline deadline) {
    std::string failure;
    if (conn.start_tls(tls, deadline, failure)) return true;
    base::console::linef("TLS handshake with %s failed: %s", net::to_text(peer).data(),
                         failure.c_str());
    return false;
}

// With a password file, lets the request on only with valid credentials.
// One that passes gets a fresh session cookie, which is how the page's
// WebSocket signs in to the relay, and its scripts learn the user.
void sign_in(ReqInfo* reqinfo, const Service_Peer& peer, bool encrypted) {
    unsetenv(kUserVariable);  // only ever the user of this request
    unsetenv(kRoleVariable);
    if (peer.sign_in == nullptr || reqinfo->status != HTTP_OK) return;
    const auth::Admission a =
        auth::admit(*peer.sign_in, peer.address, reqinfo->authorization, {}, false);
    if (a.report_due) {
        base::console::line(auth::turned_away_line(peer.address));
    }
    switch (a.verdict) {
        case auth::Verdict::kAdmitted:
            reqinfo->header_lines = auth::session_cookie_line(peer.sign_in->session_key, *a.user,
                                                              std::time(nullptr), encrypted);
            setenv(kUserVariable, a.user->name.c_str(), 1);
            reqinfo->user = a.user->name;
            if (a.user->role == auth::Role::kWatch) {
                setenv(kRoleVariable, "watch", 1);
                // A POST is how the page acts on the board; a watcher only reads.
                if (reqinfo->method == POST) Refuse_Request(reqinfo, WATCH_ONLY);
            } else {
                setenv(kRoleVariable, "write", 1);
            }
            return;
        case auth::Verdict::kNoCredentials:
        case auth::Verdict::kWrongCredentials:
            Refuse_Request(reqinfo, NOT_SIGNED_IN);
            reqinfo->header_lines = auth::kChallengeLine;
            return;
        case auth::Verdict::kTurnedAway:
            Refuse_Request(reqinfo, TOO_MANY_FAILURES);
            return;
    }
}

// A script runs with the user's rights on the device, and the browser
// re-sends the user's credentials with any request to the board: a page of
// another site must not make it run one, whether through an image, a
// script, a fetch or a link. Static files may be shown anywhere, as any
// site's files may.
void refuse_cross_site(ReqInfo* reqinfo, const net::PeerAddress& peer) {
    if (reqinfo->status != HTTP_OK || !reqinfo->cgi) return;
    const auth::CrossSite why =
        auth::cross_site({reqinfo->fetch_site, reqinfo->origin, reqinfo->referer, reqinfo->host});
    if (why == auth::CrossSite::kNo) return;
    Refuse_Request(reqinfo, FOREIGN_ORIGIN);
    base::console::linef("Script request from %s refused with 403: %s", net::to_text(peer).data(),
                         auth::cross_site_reason(why));
}

// Answers the request, refused or not; the request's memory goes on return.
Arrival answer_request(net::Connection& conn, const char* cwd, const Service_Limits& limits,
                       const Service_Peer& peer) {
    ReqInfo reqinfo;
    InitReqInfo(&reqinfo, cwd);
    // One budget for the TLS handshake and the request together.
    const net::Deadline deadline = net::deadline_in(std::chrono::seconds(REQ_TIME_LIMIT_SECONDS));
    if (peer.tls != nullptr && !start_tls(conn, *peer.tls, peer.address, deadline)) {
        return Arrival::kNothing;
    }
    const Arrival arrival = Get_Request(conn, &reqinfo, deadline);
    if (arrival == Arrival::kNothing) {
        base::console::line("Request header error");
        return arrival;
    }
    sign_in(&reqinfo, peer, conn.encrypted());
    // A descriptor of the opened file, 0 for a script, < 0 on failure.
    ResourceFile resource(reqinfo.status == HTTP_OK ? Check_Resource(&reqinfo) : 0);
    if (resource.fd() < 0) Refuse_Request(&reqinfo, errno == EACCES ? NOT_PERMITTED : NOT_FOUND);
    refuse_cross_site(&reqinfo, peer.address);
    if (reqinfo.status == HTTP_OK && reqinfo.cgi) {
        // The output is all in before the header goes, so a script past its
        // time is always answered with the 504 header, never cut short.
        const int outcome = execute_cgi(conn, &reqinfo, limits.script_time);
        if (outcome != 0)
            Refuse_Request(&reqinfo, outcome == CGI_TOO_SLOW ? SCRIPT_TOO_SLOW : SCRIPT_FAILED);
    }
    const size_t sent = send_response_or_quit(conn, resource.fd(), &reqinfo, limits.send_progress);
    if (limits.access_log) {
        write_access_log({net::to_text(peer.address).data(), std::time(nullptr),
                          reqinfo.request_line, reqinfo.status, sent, reqinfo.user});
    }
    resource.close_or_quit();
    return arrival;
}

// Closing a socket with unread input makes the kernel reset the connection,
// and a client may then lose the response it has not read yet. When the
// request left bytes unread (a refused request, a body not taken), the
// response is ended first and what the client still sends is read and
// dropped, for a bounded time.
void drain_unread_input(net::Connection& conn, Arrival arrival) {
    char sink[kDrainBlock];
    // A byte still queued is unread too; taking it to look costs nothing, as
    // it would be dropped.
    if (arrival != Arrival::kRequestAndMore &&
        conn.receive(std::span(sink, 1), net::Clock::now()).status != net::Io::kDone) {
        return;
    }
    conn.shutdown_sending();
    const net::Deadline deadline = net::deadline_in(kDrainTime);
    while (conn.receive(sink, deadline).status == net::Io::kDone) {
    }
}

}  // namespace

Arrival Get_Request(net::Connection& conn, ReqInfo* reqinfo, net::Deadline deadline) {
    char buffer[kReceiveBuffer];
    size_t held = 0;  // received, and not yet taken by the parser
    for (;;) {
        const net::Received got = conn.receive(std::span(buffer).subspan(held), deadline);
        if (got.status == net::Io::kTimedOut) return Arrival::kNothing;
        // A failed connection ends a body as the end of its stream would; in
        // the header the child cannot go on. The words are those the board's
        // logs have always shown.
        if (got.status == net::Io::kFailed && reqinfo->part != Req_Part::kBody) {
            Error_Quit("Error in Readline()");
        }
        held += got.count;
        const bool ended = got.status != net::Io::kDone;
        const Req_Parsed parsed = Parse_HTTP_Header(reqinfo, std::span(buffer, held), ended);
        held -= parsed.consumed;
        std::memmove(buffer, buffer + parsed.consumed, held);
        if (parsed.progress != Req_Progress::kNeedMore) {
            return held > 0 ? Arrival::kRequestAndMore : Arrival::kRequest;
        }
        if (ended) return Arrival::kNothing;
    }
}

void Service_Request(net::Connection& conn, const char* cwd, const Service_Limits& limits,
                     const Service_Peer& peer) {
    const Arrival arrival = answer_request(conn, cwd, limits, peer);
    conn.end_on_purpose(net::deadline_in(kCloseNotifyTime));
    drain_unread_input(conn, arrival);
}

}  // namespace paneld
