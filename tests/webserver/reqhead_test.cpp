// Parsing requests from bytes. Every case is parsed whole, and again cut in
// two at every point, as a request arrives in pieces: each cut must give the
// same record, the same outcome and the same unread rest.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "webserver/reqhead.h"

using namespace paneld;

namespace {

using namespace std::string_literals;

// The outcome and the record's fields that were filled, in a line that reads
// like the case, then what the request left unread.
std::string summary(Req_Progress progress, const ReqInfo& r, std::string_view rest) {
    static const char* const kProgress[] = {"more", "complete", "refused"};
    static const char* const kMethods[] = {"GET", "POST", "HEAD", "UNSUPPORTED"};
    std::string s = std::string(kProgress[static_cast<int>(progress)]) + " " + kMethods[r.method] +
                    (r.type == FULL ? " FULL " : " SIMPLE ") + std::to_string(r.status);
    if (!r.resource.empty()) s += " res=" + r.resource;
    for (const auto& p : r.params) s += " p=" + p;
    if (!r.useragent.empty()) s += " ua=" + r.useragent;
    if (!r.referer.empty()) s += " ref=" + r.referer;
    if (!r.fetch_site.empty()) s += " site=" + r.fetch_site;
    if (r.length != -1) s += " len=" + std::to_string(r.length);
    if (r.content) s += " content=" + *r.content;
    if (!rest.empty()) s += " left=" + std::string(rest);
    return s;
}

Req_Parsed parse(ReqInfo& r, std::string_view bytes, bool ended) {
    return Parse_HTTP_Header(&r, std::span(bytes.data(), bytes.size()), ended);
}

std::string parse_whole(std::string_view input, bool ended) {
    ReqInfo r;
    InitReqInfo(&r, "/srv");
    const Req_Parsed p = parse(r, input, ended);
    return summary(p.progress, r, input.substr(p.consumed));
}

// The first `cut` bytes, then what they left unconsumed with the rest.
std::string parse_cut(std::string_view input, bool ended, size_t cut) {
    ReqInfo r;
    InitReqInfo(&r, "/srv");
    const Req_Parsed first = parse(r, input.substr(0, cut), false);
    const Req_Parsed second = parse(r, input.substr(first.consumed), ended);
    return summary(second.progress, r, input.substr(first.consumed + second.consumed));
}

struct Case {
    std::string input;
    std::string expected;
    bool ended = false;  // the client closes its side after the input
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parse_whole(c.input, c.ended), c.expected) << c.input;
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            ASSERT_EQ(parse_cut(c.input, c.ended, cut), c.expected)
                << "cut at " << cut << " of " << c.input;
        }
    }
}

TEST(ParseHttpHeader, RequestLines) {
    check({
        {"GET / HTTP/1.0\r\n", "more GET FULL 200 res=/"},
        {"GET /index.html\r\n", "complete GET SIMPLE 200 res=/index.html"},
        {"POST /s.sh HTTP/1.0\r\n", "more POST FULL 200 res=/s.sh"},
        {"HEAD /a.html HTTP/1.1\r\n", "more HEAD FULL 200 res=/a.html"},
        {"GET  \t/a.html HTTP/1.0\r\n", "more GET FULL 200 res=/a.html"},
        {"GET /a b c\r\n", "complete GET SIMPLE 200 res=/a"},
        {"GET /HTTP/x\r\n", "more GET FULL 200 res=/HTTP/x"},  // "HTTP/" anywhere after the method
        // Query split for GET and POST only; '&' splits once a parameter exists.
        {"GET /a.html?x=1&y=2 HTTP/1.0\r\n", "more GET FULL 200 res=/a.html p=x=1 p=y=2"},
        {"POST /s.sh?a&b HTTP/1.0\r\n", "more POST FULL 200 res=/s.sh p=a p=b"},
        {"GET /a&b?c&d?e HTTP/1.0\r\n", "more GET FULL 200 res=/a&b p=c p=d p=e"},
        {"GET /a? HTTP/1.0\r\n", "more GET FULL 200 res=/a p="},
        {"HEAD /a.html?x=1 HTTP/1.0\r\n", "more HEAD FULL 200 res=/a.html?x=1"},
        {"GET /q?1&2&3&4&5&6&7&8&9&10&11&12&13&14 HTTP/1.0\r\n",
         "more GET FULL 200 res=/q p=1 p=2 p=3 p=4 p=5 p=6 p=7 p=8 p=9 p=10 p=11 p=12"},
        // Refusals: methods are case-sensitive and need their space.
        {"GET\r\n", "refused UNSUPPORTED SIMPLE 501"},
        {"get /index.html HTTP/1.0\r\n", "refused UNSUPPORTED FULL 501"},
        {"PUT / HTTP/1.0\r\n", "refused UNSUPPORTED FULL 501"},
        {"GETX / HTTP/1.0\r\n", "refused UNSUPPORTED FULL 501"},
        {"\r\n", "refused UNSUPPORTED SIMPLE 501"},
        // The line's end loses all that trails its last letter or digit:
        // blanks after a method leave the method alone, and "GET /" is "GET".
        {"GET  \r\n", "refused UNSUPPORTED SIMPLE 501"},
        {"POST \t\r\n", "refused UNSUPPORTED SIMPLE 501"},
        {"GET /\r\n", "refused UNSUPPORTED SIMPLE 501"},
        // A target is a path from the root: it begins with '/', decoded or not.
        {"GET .bak/x HTTP/1.0\r\n", "refused GET FULL 400"},
        {"GET cgi.old/x\r\n", "refused GET SIMPLE 400"},
        {"HEAD x.html HTTP/1.0\r\n", "refused HEAD FULL 400"},
        {"POST %2fs.sh?a HTTP/1.0\r\n", "refused POST FULL 400"},
        {"GET http://board/index.html HTTP/1.0\r\n", "refused GET FULL 400"},
    });
}

TEST(ParseHttpHeader, HeaderLines) {
    const struct {
        std::vector<std::string> headers;
        const char* expected;
    } rows[] = {
        {{"user-agent: curl/8 (x)", "REFERER: \t http://b/", "Content-Length: 12"},
         "more POST FULL 200 res=/ ua=curl/8 (x ref=http://b len=12 content=EMPTY"},
        {{"cOnTeNt-LeNgTh:3"}, "more POST FULL 200 res=/ len=3 content=EMPTY"},
        {{"Content-Length : 12"}, "more POST FULL 200 res=/"},  // the space belongs to the name
        {{"no colon", "X-Other: 5", "User-Agent:", "Referer:   "}, "more POST FULL 200 res=/"},
        {{"User-Agent: a", "User-Agent: b: c"}, "more POST FULL 200 res=/ ua=b: c"},
        {{"Content-Length: 9", "Content-Length: 2"},
         "more POST FULL 200 res=/ len=2 content=EMPTY"},
        {{"Content-Length: 007"}, "more POST FULL 200 res=/ len=7 content=EMPTY"},
        {{"Content-Length: 65536"}, "more POST FULL 200 res=/ len=65536 content=EMPTY"},
        // A length must be digits only, and at most 64 KiB.
        {{"Content-Length: 65537"}, "refused POST FULL 400 res=/"},
        {{"Content-Length: 99999999999999999999"}, "refused POST FULL 400 res=/"},
        {{"Content-Length: x"}, "more POST FULL 200 res=/ len=0 content=EMPTY"},
        {{"Content-Length: -4"}, "more POST FULL 200 res=/ len=-4 content=EMPTY"},
        {{"Content-Length: +4"}, "more POST FULL 200 res=/ len=4 content=EMPTY"},
        {{"Content-Length: 4x"}, "more POST FULL 200 res=/ len=4 content=EMPTY"},
        // Where the browser says the request comes from; the last one counts.
        {{"Sec-Fetch-Site: cross-site"}, "more POST FULL 200 res=/ site=cross-site"},
        {{"sec-fetch-site:  none ", "SEC-FETCH-SITE: same-origin"},
         "more POST FULL 200 res=/ site=same-origin"},
        {{"Sec-Fetch-Site:"}, "more POST FULL 200 res=/"},
    };
    std::vector<Case> cases;
    for (const auto& row : rows) {
        std::string input = "POST / HTTP/1.0\r\n";
        for (const auto& h : row.headers) input += h + "\r\n";
        cases.push_back({input, row.expected});
    }
    check(cases);
}

TEST(ParseHttpHeader, WholeRequests) {
    const std::string long_value(1010, 'a');
    check({
        {"GET /x HTTP/1.0\r\nUser-Agent: curl (linux)\r\n\r\n",
         "complete GET FULL 200 res=/x ua=curl (linux"},
        // A bare line feed ends a line too.
        {"GET /x HTTP/1.0\nReferer: r\n\n", "complete GET FULL 200 res=/x ref=r"},
        {"GET /x\r\nUser-Agent: z\r\n\r\n",
         "complete GET SIMPLE 200 res=/x left=User-Agent: z\r\n\r\n"},
        {"PUT /x HTTP/1.0\r\nUser-Agent: z\r\n\r\n",
         "refused UNSUPPORTED FULL 501 left=User-Agent: z\r\n\r\n"},
        {"GET /x HTTP/1.0\r\n \t \r\nUser-Agent: z\r\n\r\n",
         "complete GET FULL 200 res=/x left=User-Agent: z\r\n\r\n"},
        // A blank first line, or one that starts with NUL, has no method.
        {"\r\nGET /x HTTP/1.0\r\n\r\n",
         "refused UNSUPPORTED SIMPLE 501 left=GET /x HTTP/1.0\r\n\r\n"},
        {"   \r\n", "refused UNSUPPORTED SIMPLE 501"},
        {"\0GET /x HTTP/1.0\r\n\r\n"s, "refused UNSUPPORTED SIMPLE 501 left=\r\n"},
        {"GET /x\0/y HTTP/1.0\r\n"s,
         "complete GET SIMPLE 200 res=/x"},  // a NUL ends the line's text
        // A line over 1022 characters: its rest is read as the next line.
        {"GET /x HTTP/1.0\r\nUser-Agent: " + long_value + "Referer: r\r\n\r\n",
         "complete GET FULL 200 res=/x ua=" + long_value + " ref=r"},
        // Cut just before its line end, the end is a blank line of its own.
        {"GET /x HTTP/1.0\r\nUser-Agent: " + long_value + "\r\nReferer: r\r\n\r\n",
         "complete GET FULL 200 res=/x ua=" + long_value + " left=Referer: r\r\n\r\n"},
        {"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789",
         "complete POST FULL 200 res=/s len=10 content=0123456789"},
        {"POST /s HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcNEXT",
         "complete POST FULL 200 res=/s len=3 content=abc left=NEXT"},
        {"POST /s HTTP/1.0\r\nContent-Length: 5\r\n\r\na\0bcd"s,
         "complete POST FULL 200 res=/s len=5 content=a\0bcd"s},
        {"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\nab",
         "more POST FULL 200 res=/s len=10 content=ab"},
        {"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\n",
         "more POST FULL 200 res=/s len=10 content=EMPTY"},
        {"POST /s HTTP/1.0\r\nContent-Length: 0\r\n\r\nab",
         "complete POST FULL 200 res=/s len=0 content=EMPTY left=ab"},
        {"GET /s HTTP/1.0\r\nContent-Length: 2\r\n\r\nab",
         "complete GET FULL 200 res=/s len=2 content=EMPTY left=ab"},
        {"POST /s HTTP/1.0\r\nContent-Length: 70000\r\n\r\nab",
         "refused POST FULL 400 res=/s left=\r\nab"},
        {"POST /s HTTP/1.0\r\nContent-Length: -3\r\n\r\nab",
         "complete POST FULL 200 res=/s len=-3 content=EMPTY left=ab"},
    });
}

// Once the client has closed its side, a line cut short by the end is a
// line, and a short body is the body.
TEST(ParseHttpHeader, EndOfInput) {
    check({
        {"GET /x HTTP/1.0\r\nUser-Agent: z\r\n", "more GET FULL 200 res=/x ua=z", true},
        {"", "more UNSUPPORTED SIMPLE 200", true},
        {"GET /x HT", "complete GET SIMPLE 200 res=/x", true},
        {"GET /x HTTP/1.0\r\n\r", "complete GET FULL 200 res=/x", true},
        {"GET /x HTTP/1.0\r\nReferer: r", "more GET FULL 200 res=/x ref=r", true},
        {"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\nab",
         "complete POST FULL 200 res=/s len=10 content=ab", true},
        {"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\n",
         "complete POST FULL 200 res=/s len=10 content=EMPTY", true},
    });
}

}  // namespace

namespace {

// Every refusal's status and the phrase of its error header: the statuses
// the board always had keep their one phrase, those added since say what
// they are.
TEST(RefuseRequest, EachRefusalHasItsStatusAndPhrase) {
    const struct {
        Refusal why;
        int status;
        const char* reason;
    } cases[] = {
        {NO_METHOD, 501, "Internal Server Error"},      {NOT_A_PATH, 400, "Internal Server Error"},
        {BODY_TOO_LARGE, 400, "Internal Server Error"}, {NO_MEMORY, 500, "Internal Server Error"},
        {NOT_PERMITTED, 401, "Internal Server Error"},  {NOT_FOUND, 404, "Internal Server Error"},
        {SCRIPT_FAILED, 500, "Internal Server Error"},  {SCRIPT_TOO_SLOW, 504, "Gateway Timeout"},
        {NOT_SIGNED_IN, 401, "Unauthorized"},           {FOREIGN_ORIGIN, 403, "Forbidden"},
        {TOO_MANY_FAILURES, 429, "Too Many Requests"},
    };
    for (const auto& c : cases) {
        ReqInfo r;
        Refuse_Request(&r, c.why);
        EXPECT_EQ(r.status, c.status) << c.why;
        EXPECT_STREQ(r.reason, c.reason) << c.why;
    }
}

}  // namespace
