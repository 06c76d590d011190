// The request record and reading a request from the connection.
#pragma once

#include <cstddef>

enum Req_Method { GET = 0, POST = 1, HEAD = 2, UNSUPPORTED = 3 };
enum Req_Type { SIMPLE = 0, FULL = 1 };

// The statuses of paneld's responses.
enum Http_Status {
    HTTP_OK = 200,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_NOT_FOUND = 404,
    HTTP_INTERNAL_ERROR = 500,
    HTTP_NOT_IMPLEMENTED = 501,
};

// Why a request is refused. Refuse_Request gives each its one status; the
// client then gets the error header (for a FULL request) and the error page.
enum Refusal {
    NO_METHOD,       // the request line starts with no known method
    NO_RESOURCE,     // the request line names no resource
    BODY_TOO_LARGE,  // the announced body is over MAX_REQ_BODY
    NOT_PERMITTED,   // the resource exists but may not be opened
    NOT_FOUND,       // no such file or script, or any other lookup failure
    SCRIPT_FAILED,   // the script did not start, or did not exit with 0
};

// Query parameters recorded per request; later ones are not recorded.
inline constexpr int MAX_REQ_PARAMS = 12;

struct ReqInfo {
    Req_Method method;
    Req_Type type;
    const char* cwd;  // server root, not owned
    char* buffer;     // line buffer of REQ_LINE_BUFFER bytes
    char* referer;
    char* useragent;
    char* resource;  // request path; its block has room for 10 more characters
    char* root;      // full path of the resolved file or script, not owned
    Http_Status status;
    int cgi;
    long length;  // announced body, file or script output length; -1 when none
    int params;
    char* param[MAX_REQ_PARAMS];
    char* content;  // request body, the placeholder "EMPTY", or script output
};

// Size of the line buffer: lines of at most 1022 characters are read.
inline constexpr size_t REQ_LINE_BUFFER = 1024;

// Seconds one request may take to arrive, header and body together.
inline constexpr int REQ_TIME_LIMIT_SECONDS = 5;

// Largest body accepted: it is handed to a script as one argument, and the
// kernel's limit for one argument is 128 KiB.
inline constexpr long MAX_REQ_BODY = 64 * 1024;

// Room kept after the resource for appending "index.html".
inline constexpr size_t RESOURCE_SPARE = 10;

void Refuse_Request(ReqInfo* reqinfo, Refusal why);

int InitReqInfo(ReqInfo* reqinfo);
int FreeReqInfo(ReqInfo* reqinfo);

// 0 when the request has been read (refused ones included, with status
// set), -1 when it did not arrive within the time limit or the stream ended
// in the header.
int Get_Request(int conn, ReqInfo* reqinfo);

// Parses one trimmed line: 0 when accepted or ignored, -1 when the request
// is refused (status is then set).
int Parse_HTTP_Header(char* buffer, ReqInfo* reqinfo);
