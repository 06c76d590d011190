// The request record and the request parser. The parser reads bytes as they
// arrive and keeps all it knows in the record; it never touches a socket,
// never prints and never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace paneld {

enum Req_Method { GET = 0, POST = 1, HEAD = 2, UNSUPPORTED = 3 };
enum Req_Type { SIMPLE = 0, FULL = 1 };

// The statuses of paneld's responses.
enum Http_Status {
    HTTP_OK = 200,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_TOO_MANY_REQUESTS = 429,
    HTTP_INTERNAL_ERROR = 500,
    HTTP_NOT_IMPLEMENTED = 501,
    HTTP_GATEWAY_TIMEOUT = 504,
};

// Why a request is refused. Refuse_Request gives each its one status; the
// client then gets the error header (for a FULL request) and the error page.
enum Refusal {
    NO_METHOD,          // the request line starts with no known method
    NOT_A_PATH,         // the target does not begin with '/', so it names no path below the root
    BODY_TOO_LARGE,     // the announced body is over MAX_REQ_BODY
    NO_MEMORY,          // the request could not be stored
    NOT_PERMITTED,      // the resource exists but may not be opened
    NOT_FOUND,          // no such file or script, or any other lookup failure
    SCRIPT_FAILED,      // the script did not start, or did not exit with 0
    SCRIPT_TOO_SLOW,    // the script ran past its time and was stopped
    NOT_SIGNED_IN,      // no valid credentials where a sign-in is needed
    FOREIGN_ORIGIN,     // a script asked for by a page of another site
    TOO_MANY_FAILURES,  // the peer's address failed to sign in too often of late
    WATCH_ONLY,         // a user who may only watch sent what would act (a POST)
};

// Where the parser stands in the request.
enum class Req_Part : uint8_t { kRequestLine, kHeader, kBody, kDone };

// Query parameters recorded per request; later ones are not recorded.
inline constexpr size_t MAX_REQ_PARAMS = 12;

// Longest line taken as one: a longer line is cut, and its rest read as the
// next line.
inline constexpr size_t MAX_REQ_LINE = 1022;

// Seconds one request may take to arrive, header and body together.
inline constexpr int REQ_TIME_LIMIT_SECONDS = 5;

// Largest body accepted: it is handed to a script as one argument, and the
// kernel's limit for one argument is 128 KiB.
inline constexpr long MAX_REQ_BODY = 64 * 1024;

// Room kept after the resource for appending "index.html", so that the
// lookup never needs memory that could be missing.
inline constexpr size_t RESOURCE_SPARE = 10;

// One request and, once it is answered, what it was answered with. The
// record owns all its text, and frees it whole when it goes.
struct ReqInfo {
    Req_Method method = UNSUPPORTED;
    Req_Type type = SIMPLE;
    const char* cwd = nullptr;   // server root, not owned
    std::string referer;         // empty when none was sent
    std::string useragent;       // empty when none was sent
    std::string host;            // the Host header's value, empty when none was sent
    std::string origin;          // the Origin header's value, empty when none was sent
    std::string fetch_site;      // the Sec-Fetch-Site header's value, empty when none was sent
    std::string authorization;   // the Authorization header's value, empty when none was sent
    std::string resource;        // request path, without the query; RESOURCE_SPARE more reserved
    std::string request_line;    // as it came, without its line end, for the access log
    std::string user;            // who signed in, empty when no one did
    const char* root = nullptr;  // full path of the resolved file or script, not owned
    Http_Status status = HTTP_OK;
    const char* reason = "Internal Server Error";  // the error header's phrase
    std::string header_lines;  // further response header lines, each with its CRLF
    bool cgi = false;
    long length = -1;  // announced body, file or script output length; -1 when none
    std::vector<std::string> params;
    // The request body, the placeholder "EMPTY" until a body byte arrives, or
    // the script's output; nothing when no length was announced.
    std::optional<std::string> content;
    Req_Part part = Req_Part::kRequestLine;
    long body_received = 0;
};

void Refuse_Request(ReqInfo* reqinfo, Refusal why);

// Makes `reqinfo` a fresh record for a request under the server root `cwd`.
void InitReqInfo(ReqInfo* reqinfo, const char* cwd);
// Frees everything the record holds at once; it is then as a new record.
void FreeReqInfo(ReqInfo* reqinfo);

enum class Req_Progress : uint8_t {
    kNeedMore,  // the request goes on past these bytes
    kComplete,  // the header, and the body it announced, are all there
    kRefused,   // the request is refused; its status says why
};

struct Req_Parsed {
    Req_Progress progress;
    size_t consumed;  // bytes of the input that belong to the request
};

// Parses what it can of `bytes`, the input that follows what earlier calls
// consumed; the caller hands the unconsumed rest in again with what arrives
// next. `input_ended` says that no more will come: a line cut short by the
// end is then a line, and a short body is the body. A blank first line is a
// request line without a method.
Req_Parsed Parse_HTTP_Header(ReqInfo* reqinfo, std::span<const char> bytes, bool input_ended);

}  // namespace paneld
