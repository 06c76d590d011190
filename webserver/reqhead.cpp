#include "webserver/reqhead.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "webserver/helper.h"

namespace {

// 1 while the next line is the request line. A new record starts a new
// request: the server makes one per process, a fuzz target one per input.
int first_header = 1;

constexpr char kNoBody[] = "EMPTY";

char* allocate_or_quit(size_t size) {
    auto* block = static_cast<char*>(std::calloc(size, 1));
    if (block == nullptr) Error_Quit("Couldn't allocate memory.");
    return block;
}

void replace_copy_or_quit(char*& field, const char* value) {
    std::free(field);
    const size_t len = std::strlen(value);
    field = allocate_or_quit(len + 1);
    std::memcpy(field, value, len);
}

bool mentions_version(const char* text) { return std::strstr(text, "HTTP/") != nullptr; }

// A refused line still gets the header of its kind before the error page.
int refuse_line(ReqInfo* reqinfo, const char* line, Refusal why) {
    Refuse_Request(reqinfo, why);
    reqinfo->type = mentions_version(line) ? FULL : SIMPLE;
    return -1;
}

// Splits off the query: each '?' and, once a parameter exists, each '&' ends
// the text before it.
void split_query(ReqInfo* reqinfo) {
    for (char* p = reqinfo->resource; *p != '\0'; ++p) {
        if (*p != '?' && (*p != '&' || reqinfo->params == 0)) continue;
        *p = '\0';
        if (reqinfo->params < MAX_REQ_PARAMS) reqinfo->param[reqinfo->params++] = p + 1;
    }
}

int parse_request_line_or_quit(char* line, ReqInfo* reqinfo) {
    static constexpr struct {
        const char* word;
        Req_Method method;
    } kMethods[] = {{"GET ", GET}, {"POST ", POST}, {"HEAD ", HEAD}};

    size_t skip = 0;
    for (const auto& m : kMethods) {
        const size_t len = std::strlen(m.word);
        if (std::strncmp(line, m.word, len) == 0) {
            reqinfo->method = m.method;
            skip = len;
            break;
        }
    }
    if (skip == 0) {
        reqinfo->method = UNSUPPORTED;
        return refuse_line(reqinfo, line, NO_METHOD);
    }
    const char* after_method = line + skip;
    const char* target = after_method;
    while (std::isspace(static_cast<unsigned char>(*target)) != 0) ++target;
    const size_t len = std::strcspn(target, " ");
    if (len == 0) return refuse_line(reqinfo, line, NO_RESOURCE);

    std::free(reqinfo->resource);
    reqinfo->resource = allocate_or_quit(len + 1 + RESOURCE_SPARE);
    std::memcpy(reqinfo->resource, target, len);
    if (reqinfo->method != HEAD) split_query(reqinfo);
    reqinfo->type = mentions_version(after_method) ? FULL : SIMPLE;
    first_header = 0;
    return 0;
}

int set_content_length_or_quit(const char* value, ReqInfo* reqinfo) {
    const long length = std::strtol(value, nullptr, 10);
    if (length > MAX_REQ_BODY) {
        Refuse_Request(reqinfo, BODY_TOO_LARGE);
        return -1;
    }
    reqinfo->length = length;
    // The block must hold the body and its terminator, and never be smaller
    // than the placeholder shown while no body byte has arrived.
    const size_t size = length >= static_cast<long>(sizeof kNoBody)
                            ? static_cast<size_t>(length) + 1
                            : sizeof kNoBody;
    std::free(reqinfo->content);
    reqinfo->content = allocate_or_quit(size);
    std::memcpy(reqinfo->content, kNoBody, sizeof kNoBody);
    return 0;
}

int parse_header_line_or_quit(char* line, ReqInfo* reqinfo) {
    char* const colon = std::strchr(line, ':');
    if (colon == nullptr) return 0;
    *colon = '\0';
    StrUpper(line);
    const char* value = colon + 1;
    while (std::isspace(static_cast<unsigned char>(*value)) != 0) ++value;
    if (*value == '\0') return 0;

    if (std::strcmp(line, "USER-AGENT") == 0) {
        replace_copy_or_quit(reqinfo->useragent, value);
    } else if (std::strcmp(line, "REFERER") == 0) {
        replace_copy_or_quit(reqinfo->referer, value);
    } else if (std::strcmp(line, "CONTENT-LENGTH") == 0) {
        return set_content_length_or_quit(value, reqinfo);
    }
    return 0;
}

// Reads the announced body under the request's budget; the text ends after
// the last byte received, or stays the placeholder when none arrived.
int read_body_or_quit(int conn, ReqInfo* reqinfo, const Budget& budget) {
    long received = 0;
    int result = 0;
    while (received < reqinfo->length) {
        if (Wait_Readable_or_quit(conn, budget) == 0) {
            result = -1;
            break;
        }
        const ssize_t n = Readblock(conn, reqinfo->content + received,
                                    static_cast<size_t>(reqinfo->length - received));
        if (n <= 0) break;  // end of stream or a failed read ends the body
        received += n;
    }
    if (received > 0) reqinfo->content[received] = '\0';
    return result;
}

Http_Status status_for(Refusal why) {
    switch (why) {
        case NO_METHOD:
            return HTTP_NOT_IMPLEMENTED;
        case NO_RESOURCE:
            return HTTP_BAD_REQUEST;
        case BODY_TOO_LARGE:
            return HTTP_BAD_REQUEST;
        case NOT_PERMITTED:
            return HTTP_UNAUTHORIZED;
        case NOT_FOUND:
            return HTTP_NOT_FOUND;
        case SCRIPT_FAILED:
            return HTTP_INTERNAL_ERROR;
    }
    return HTTP_INTERNAL_ERROR;  // not reached: every reason is listed
}

}  // namespace

void Refuse_Request(ReqInfo* reqinfo, Refusal why) { reqinfo->status = status_for(why); }

int InitReqInfo(ReqInfo* reqinfo) {
    *reqinfo = ReqInfo{};
    reqinfo->method = UNSUPPORTED;
    reqinfo->type = SIMPLE;
    reqinfo->status = HTTP_OK;
    reqinfo->length = -1;
    reqinfo->buffer = allocate_or_quit(REQ_LINE_BUFFER);
    first_header = 1;
    return 0;
}

int FreeReqInfo(ReqInfo* reqinfo) {
    for (char** field : {&reqinfo->useragent, &reqinfo->referer, &reqinfo->resource,
                         &reqinfo->buffer, &reqinfo->content}) {
        std::free(*field);
        *field = nullptr;
    }
    return 0;
}

int Get_Request(int conn, ReqInfo* reqinfo) {
    const Budget budget = Start_Budget(REQ_TIME_LIMIT_SECONDS);
    for (;;) {
        // End of stream, or the budget spent, before the header ended.
        if (Readline(conn, reqinfo->buffer, REQ_LINE_BUFFER - 1, &budget) <= 0) return -1;
        Trim(reqinfo->buffer);
        // A blank line ends the header; a blank first line is a request line
        // without a method, and the parser refuses it as such.
        if (reqinfo->buffer[0] == '\0' && first_header == 0) break;
        if (Parse_HTTP_Header(reqinfo->buffer, reqinfo) != 0) break;
        if (reqinfo->type == SIMPLE) break;
    }
    if (reqinfo->status == HTTP_OK && reqinfo->method == POST && reqinfo->length > 0) {
        return read_body_or_quit(conn, reqinfo, budget);
    }
    return 0;
}

int Parse_HTTP_Header(char* buffer, ReqInfo* reqinfo) {
    return first_header != 0 ? parse_request_line_or_quit(buffer, reqinfo)
                             : parse_header_line_or_quit(buffer, reqinfo);
}
