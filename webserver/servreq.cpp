#include "webserver/servreq.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "webserver/cgi.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"
#include "webserver/resource.h"
#include "webserver/resphead.h"

namespace {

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

void send_response_or_quit(int conn, int resource, ReqInfo* reqinfo) {
    const CorkedResponse corked(conn);
    const bool ok = reqinfo->status == HTTP_OK;
    if (reqinfo->type == FULL) {
        ok ? Output_HTTP_HeadersOK(conn, reqinfo) : Output_HTTP_HeadersError(conn, reqinfo);
    }
    if (reqinfo->method == HEAD) return;
    if (!ok) {
        Return_Error_Msg(conn, reqinfo);
    } else if (Return_Resource(conn, resource, reqinfo) != 0) {
        Error_Quit("Something wrong returning resource.");
    }
}

}  // namespace

int Service_Request(int conn, const char* cwd) {
    int resource = 0;  // descriptor of an opened file, 0 for a script, < 0 on failure
    ReqInfo reqinfo;
    InitReqInfo(&reqinfo);
    reqinfo.cwd = cwd;

    if (Get_Request(conn, &reqinfo) < 0) {
        std::puts("Request header error\r");
        FreeReqInfo(&reqinfo);
        return -1;
    }
    if (reqinfo.status == HTTP_OK) {
        resource = Check_Resource(&reqinfo);
        if (resource < 0) Refuse_Request(&reqinfo, errno == EACCES ? NOT_PERMITTED : NOT_FOUND);
    }
    if (reqinfo.status == HTTP_OK && reqinfo.cgi != 0 &&
        execute_cgi(conn, resource, &reqinfo) != 0) {
        Refuse_Request(&reqinfo, SCRIPT_FAILED);
    }
    send_response_or_quit(conn, resource, &reqinfo);
    if (resource > 0 && close(resource) < 0) Error_Quit("Error closing resource.");
    FreeReqInfo(&reqinfo);
    return 0;
}
