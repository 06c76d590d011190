#include "webserver/reqhead.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "codec/decimal.h"
#include "webserver/helper.h"

namespace paneld {

namespace {

constexpr char kNoBody[] = "EMPTY";

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

bool same_ignoring_case(std::string_view text, std::string_view word) {
    return text.size() == word.size() && strncasecmp(text.data(), word.data(), text.size()) == 0;
}

// Length of the next line of `bytes`: up to its line feed, MAX_REQ_LINE
// bytes of a longer one, or whatever is left once the input has ended; 0
// while the line may still grow.
size_t next_line(std::span<const char> bytes, bool input_ended) {
    const size_t window = std::min(bytes.size(), MAX_REQ_LINE);
    const auto* line_feed = static_cast<const char*>(std::memchr(bytes.data(), '\n', window));
    if (line_feed != nullptr) return static_cast<size_t>(line_feed - bytes.data()) + 1;
    if (window == MAX_REQ_LINE || input_ended) return window;
    return 0;
}

// A line's text ends at its first NUL, and loses the line feed and whatever
// else trails its last letter or digit.
std::string_view line_text(std::span<const char> line) {
    const std::string_view bytes(line.data(), line.size());
    return Trim(bytes.substr(0, bytes.find('\0')));
}

// The same line with only its line end and trailing blanks taken off:
// credentials end in base64 padding, which the trimmed text would lose.
std::string_view whole_line_text(std::span<const char> line) {
    std::string_view bytes(line.data(), line.size());
    bytes = bytes.substr(0, bytes.find('\0'));
    while (!bytes.empty() && is_blank(bytes.back())) bytes.remove_suffix(1);
    return bytes;
}

Req_Progress refuse(ReqInfo* reqinfo, Refusal why) {
    Refuse_Request(reqinfo, why);
    reqinfo->part = Req_Part::kDone;
    return Req_Progress::kRefused;
}

// Splits off the query: the first '?' ends the path, and each '?' or '&'
// after it ends a parameter.
void split_query(ReqInfo* reqinfo, std::string_view target) {
    const size_t query = target.find('?');
    reqinfo->resource.assign(target.substr(0, query));
    if (query == std::string_view::npos) return;
    for (std::string_view rest = target.substr(query + 1);;) {
        const size_t end = rest.find_first_of("?&");
        if (reqinfo->params.size() < MAX_REQ_PARAMS)
            reqinfo->params.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) return;
        rest.remove_prefix(end + 1);
    }
}

Req_Progress parse_request_line(std::string_view line, ReqInfo* reqinfo) {
    static constexpr struct {
        std::string_view word;
        Req_Method method;
    } kMethods[] = {{"GET ", GET}, {"POST ", POST}, {"HEAD ", HEAD}};

    // A refused line still gets the header of its kind before the error page.
    reqinfo->type = line.find("HTTP/") != std::string_view::npos ? FULL : SIMPLE;
    const auto* const known = std::find_if(std::begin(kMethods), std::end(kMethods),
                                           [&](const auto& m) { return line.starts_with(m.word); });
    if (known == std::end(kMethods)) return refuse(reqinfo, NO_METHOD);
    reqinfo->method = known->method;
    // The line ends in a letter or a digit, so a target always follows.
    std::string_view target = skip_blanks(line.substr(known->word.size()));
    target = target.substr(0, target.find(' '));
    // The path is appended to a folder's name: without its leading '/' it
    // would name a sibling of that folder ("GET .bak/x" -> "htdocs.bak/x").
    if (!target.starts_with('/')) return refuse(reqinfo, NOT_A_PATH);

    reqinfo->resource.reserve(target.size() + RESOURCE_SPARE);
    if (reqinfo->method == HEAD) {
        reqinfo->resource.assign(target);
    } else {
        split_query(reqinfo, target);
    }
    if (reqinfo->type == SIMPLE) {
        reqinfo->part = Req_Part::kDone;
        return Req_Progress::kComplete;
    }
    reqinfo->part = Req_Part::kHeader;
    return Req_Progress::kNeedMore;
}

// Read as it always was: leading digits count, no digits count as 0, and a
// length that is not above 0 announces no body.
Req_Progress set_content_length(std::string_view value, ReqInfo* reqinfo) {
    const int64_t length = leading_decimal(value);
    if (length > MAX_REQ_BODY) return refuse(reqinfo, BODY_TOO_LARGE);
    reqinfo->length = static_cast<long>(length);
    reqinfo->content.emplace(kNoBody);
    if (length > 0) reqinfo->content->reserve(static_cast<size_t>(length));
    return Req_Progress::kNeedMore;
}

// The blank line: the body follows when a POST announced one.
Req_Progress end_header(ReqInfo* reqinfo) {
    if (reqinfo->method == POST && reqinfo->length > 0) {
        reqinfo->part = Req_Part::kBody;
        return Req_Progress::kNeedMore;
    }
    reqinfo->part = Req_Part::kDone;
    return Req_Progress::kComplete;
}

// The value of a header whose last characters count: the line's own,
// without the blanks around it.
std::string header_value(std::string_view whole_line, size_t colon) {
    return std::string(skip_blanks(whole_line.substr(colon + 1)));
}

Req_Progress parse_header_line(std::string_view line, std::string_view whole_line,
                               ReqInfo* reqinfo) {
    if (line.empty()) return end_header(reqinfo);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Req_Progress::kNeedMore;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = skip_blanks(line.substr(colon + 1));
    if (value.empty()) return Req_Progress::kNeedMore;

    if (same_ignoring_case(name, "USER-AGENT")) {
        reqinfo->useragent.assign(value);
    } else if (same_ignoring_case(name, "REFERER")) {
        reqinfo->referer.assign(value);
    } else if (same_ignoring_case(name, "CONTENT-LENGTH")) {
        return set_content_length(value, reqinfo);
    } else if (same_ignoring_case(name, "HOST")) {
        reqinfo->host = header_value(whole_line, colon);
    } else if (same_ignoring_case(name, "ORIGIN")) {
        reqinfo->origin = header_value(whole_line, colon);
    } else if (same_ignoring_case(name, "SEC-FETCH-SITE")) {
        reqinfo->fetch_site.assign(value);
    } else if (same_ignoring_case(name, "AUTHORIZATION")) {
        reqinfo->authorization = header_value(whole_line, colon);
    }
    return Req_Progress::kNeedMore;
}

// Takes the body's bytes that are there; the text ends after the last byte
// taken, or stays the placeholder while none has come.
Req_Parsed take_body(ReqInfo* reqinfo, std::span<const char> bytes, bool input_ended) {
    const size_t wanted = static_cast<size_t>(reqinfo->length - reqinfo->body_received);
    const size_t take = std::min(wanted, bytes.size());
    if (take > 0) {
        if (reqinfo->body_received == 0) reqinfo->content->clear();
        reqinfo->content->append(bytes.data(), take);
        reqinfo->body_received += static_cast<long>(take);
    }
    if (take < wanted && !input_ended) return {Req_Progress::kNeedMore, take};
    reqinfo->part = Req_Part::kDone;
    return {Req_Progress::kComplete, take};
}

Req_Parsed parse(ReqInfo* reqinfo, std::span<const char> bytes, bool input_ended) {
    size_t used = 0;
    while (reqinfo->part == Req_Part::kRequestLine || reqinfo->part == Req_Part::kHeader) {
        const size_t len = next_line(bytes.subspan(used), input_ended);
        if (len == 0) return {Req_Progress::kNeedMore, used};
        const std::span<const char> raw = bytes.subspan(used, len);
        const std::string_view line = line_text(raw);
        used += len;
        if (reqinfo->part == Req_Part::kRequestLine) {
            // Every byte but the line end: the log shows what was sent.
            std::string_view sent(raw.data(), raw.size());
            if (sent.ends_with('\n')) sent.remove_suffix(1);
            if (sent.ends_with('\r')) sent.remove_suffix(1);
            reqinfo->request_line.assign(sent);
        }
        const Req_Progress progress = reqinfo->part == Req_Part::kRequestLine
                                          ? parse_request_line(line, reqinfo)
                                          : parse_header_line(line, whole_line_text(raw), reqinfo);
        if (progress != Req_Progress::kNeedMore) return {progress, used};
    }
    if (reqinfo->part == Req_Part::kBody) {
        const Req_Parsed body = take_body(reqinfo, bytes.subspan(used), input_ended);
        return {body.progress, used + body.consumed};
    }
    // Already complete or refused: nothing more belongs to the request.
    return {reqinfo->status == HTTP_OK ? Req_Progress::kComplete : Req_Progress::kRefused, 0};
}

Http_Status status_for(Refusal why) {
    switch (why) {
        case NOT_SIGNED_IN:
            return HTTP_UNAUTHORIZED;
        case FOREIGN_ORIGIN:
        case WATCH_ONLY:
            return HTTP_FORBIDDEN;
        case TOO_MANY_FAILURES:
            return HTTP_TOO_MANY_REQUESTS;
        case NO_METHOD:
            return HTTP_NOT_IMPLEMENTED;
        case NOT_A_PATH:
        case BODY_TOO_LARGE:
            return HTTP_BAD_REQUEST;
        case NOT_PERMITTED:
            return HTTP_UNAUTHORIZED;
        case NOT_FOUND:
            return HTTP_NOT_FOUND;
        case NO_MEMORY:
        case SCRIPT_FAILED:
            return HTTP_INTERNAL_ERROR;
        case SCRIPT_TOO_SLOW:
            return HTTP_GATEWAY_TIMEOUT;
    }
    return HTTP_INTERNAL_ERROR;  // not reached: every reason is listed
}

// The error header's reason phrase. The statuses paneld added to the
// board's first ones say what they are, since clients act on them (a
// browser asks for a password on 401, a proxy retries a 504); the first
// ones (400, a 401 for a file that may not be read, 404, 500, 501) keep
// the one phrase they always had, which the board's clients know.
const char* reason_for(Refusal why) {
    switch (why) {
        case NOT_SIGNED_IN:
            return "Unauthorized";
        case FOREIGN_ORIGIN:
        case WATCH_ONLY:
            return "Forbidden";
        case TOO_MANY_FAILURES:
            return "Too Many Requests";
        case SCRIPT_TOO_SLOW:
            return "Gateway Timeout";
        default:
            return "Internal Server Error";
    }
}

}  // namespace

void Refuse_Request(ReqInfo* reqinfo, Refusal why) {
    reqinfo->status = status_for(why);
    reqinfo->reason = reason_for(why);
}

void InitReqInfo(ReqInfo* reqinfo, const char* cwd) {
    FreeReqInfo(reqinfo);
    reqinfo->cwd = cwd;
}

void FreeReqInfo(ReqInfo* reqinfo) { *reqinfo = ReqInfo{}; }

Req_Parsed Parse_HTTP_Header(ReqInfo* reqinfo, std::span<const char> bytes, bool input_ended) {
    try {
        return parse(reqinfo, bytes, input_ended);
    } catch (const std::bad_alloc&) {
        // The answer is the error page. Where the request ended is not known
        // now, so none of these bytes is taken: they count as unread.
        return {refuse(reqinfo, NO_MEMORY), 0};
    }
}

}  // namespace paneld
