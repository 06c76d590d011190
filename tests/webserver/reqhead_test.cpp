// Parsing request lines and headers, and reading a request from a socket.
// Every case runs in a process of its own: the parser accepts one request
// line per process, as the server does.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "socket_pair.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"

namespace {

using namespace std::chrono_literals;

// The record's fields that were filled, in a line that reads like the case.
std::string summary(const ReqInfo& r) {
    static const char* const kMethods[] = {"GET", "POST", "HEAD", "UNSUPPORTED"};
    std::string s = std::string(kMethods[r.method]) + (r.type == FULL ? " FULL " : " SIMPLE ") +
                    std::to_string(r.status);
    if (r.resource != nullptr) s += std::string(" res=") + r.resource;
    for (int i = 0; i < r.params; ++i) s += std::string(" p=") + r.param[i];
    if (r.useragent != nullptr) s += std::string(" ua=") + r.useragent;
    if (r.referer != nullptr) s += std::string(" ref=") + r.referer;
    if (r.length != -1) s += " len=" + std::to_string(r.length);
    if (r.content != nullptr) s += std::string(" content=") + r.content;
    return s;
}

std::string parse_lines(const std::vector<std::string>& lines) {
    ReqInfo r;
    InitReqInfo(&r);
    std::string results;
    for (const auto& line : lines) {
        std::strcpy(r.buffer, line.c_str());
        results += Parse_HTTP_Header(r.buffer, &r) == 0 ? "" : " refused";
    }
    std::string s = summary(r) + results;
    FreeReqInfo(&r);
    return s;
}

TEST(ParseHttpHeader, RequestLines) {
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"GET / HTTP/1.0", "GET FULL 200 res=/"},
        {"GET /index.html", "GET SIMPLE 200 res=/index.html"},
        {"POST /s.sh HTTP/1.0", "POST FULL 200 res=/s.sh"},
        {"HEAD /a.html HTTP/1.1", "HEAD FULL 200 res=/a.html"},
        {"GET  \t/a.html HTTP/1.0", "GET FULL 200 res=/a.html"},
        {"GET /a b c", "GET SIMPLE 200 res=/a"},
        {"GET /HTTP/x", "GET FULL 200 res=/HTTP/x"},  // "HTTP/" anywhere after the method
        // Query split for GET and POST only; '&' splits once a parameter exists.
        {"GET /a.html?x=1&y=2 HTTP/1.0", "GET FULL 200 res=/a.html p=x=1 p=y=2"},
        {"POST /s.sh?a&b HTTP/1.0", "POST FULL 200 res=/s.sh p=a p=b"},
        {"GET /a&b?c&d?e HTTP/1.0", "GET FULL 200 res=/a&b p=c p=d p=e"},
        {"GET /a? HTTP/1.0", "GET FULL 200 res=/a p="},
        {"HEAD /a.html?x=1 HTTP/1.0", "HEAD FULL 200 res=/a.html?x=1"},
        {"GET /q?1&2&3&4&5&6&7&8&9&10&11&12&13&14 HTTP/1.0",
         "GET FULL 200 res=/q p=1 p=2 p=3 p=4 p=5 p=6 p=7 p=8 p=9 p=10 p=11 p=12"},
        // Refusals: methods are case-sensitive and need their space.
        {"GET", "UNSUPPORTED SIMPLE 501 refused"},
        {"get /index.html HTTP/1.0", "UNSUPPORTED FULL 501 refused"},
        {"PUT / HTTP/1.0", "UNSUPPORTED FULL 501 refused"},
        {"GETX / HTTP/1.0", "UNSUPPORTED FULL 501 refused"},
        {"", "UNSUPPORTED SIMPLE 501 refused"},
        {"GET  ", "GET SIMPLE 400 refused"},
        {"POST \t", "POST SIMPLE 400 refused"},
    };
    for (const auto& c : cases) {
        const auto r = webtest::in_child([&] { return parse_lines({c.line}); });
        EXPECT_EQ(r.text, c.expected) << c.line;
    }
}

TEST(ParseHttpHeader, HeaderLines) {
    const struct {
        std::vector<std::string> headers;
        const char* expected;
    } cases[] = {
        {{"user-agent: curl/8 (x)", "REFERER: \t http://b/", "Content-Length: 12"},
         "POST FULL 200 res=/ ua=curl/8 (x) ref=http://b/ len=12 content=EMPTY"},
        {{"cOnTeNt-LeNgTh:3"}, "POST FULL 200 res=/ len=3 content=EMPTY"},
        {{"Content-Length : 12"}, "POST FULL 200 res=/"},  // the space belongs to the name
        {{"no colon", "X-Other: 5", "User-Agent:", "Referer:   "}, "POST FULL 200 res=/"},
        {{"User-Agent: a", "User-Agent: b: c"}, "POST FULL 200 res=/ ua=b: c"},
        {{"Content-Length: 9", "Content-Length: 2"}, "POST FULL 200 res=/ len=2 content=EMPTY"},
        {{"Content-Length: x"}, "POST FULL 200 res=/ len=0 content=EMPTY"},
        {{"Content-Length: -4"}, "POST FULL 200 res=/ len=-4 content=EMPTY"},
        {{"Content-Length: 65536"}, "POST FULL 200 res=/ len=65536 content=EMPTY"},
        {{"Content-Length: 65537"}, "POST FULL 400 res=/ refused"},
        {{"Content-Length: 99999999999999999999"}, "POST FULL 400 res=/ refused"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines{"POST / HTTP/1.0"};
        lines.insert(lines.end(), c.headers.begin(), c.headers.end());
        const auto r = webtest::in_child([&] { return parse_lines(lines); });
        EXPECT_EQ(r.text, c.expected) << c.headers.front();
    }
}

// What the client sends: pieces with a pause before each one but the first,
// and whether it then closes its side.
struct Client {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause = 0ms;
    bool close_after = false;
};

struct Outcome {
    std::string text;   // the result, the record and what the request left unread
    long took_ms = -1;  // time spent in Get_Request
};

// Runs Get_Request in a child on one end of a socket pair while the client
// writes on the other.
Outcome get_request(const Client& client) {
    board_test::SocketPair sv;
    const auto r = webtest::in_child(
        [&] {
            close(sv.peer);
            ReqInfo req;
            InitReqInfo(&req);
            const auto start = std::chrono::steady_clock::now();
            const int rc = Get_Request(sv.end, &req);
            const auto took = std::chrono::steady_clock::now() - start;
            std::string s = "rc=" + std::to_string(rc) + " " + summary(req);
            const std::string rest = sv.rest();
            if (!rest.empty()) s += " left=" + rest;
            FreeReqInfo(&req);
            return s + "\n" +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
        },
        [&] {
            close(sv.release_end());
            for (size_t i = 0; i < client.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(client.pause);
                const auto& p = client.pieces[i];
                if (send(sv.peer, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
            }
            if (client.close_after) shutdown(sv.peer, SHUT_WR);
        });
    const size_t cut = r.text.rfind('\n');
    if (cut == std::string::npos)
        return {r.text + " [" + r.console + webtest::describe_status(r.status) + "]"};
    return {r.text.substr(0, cut), std::stol(r.text.substr(cut + 1))};
}

struct RequestCase {
    Client client;
    std::string expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.expected; }

TEST(GetRequest, ReadsHeaderAndBody) {
    const std::string long_value = std::string(1010, 'a');
    const RequestCase cases[] = {
        {{{"GET /x HTTP/1.0\r\nUser-Agent: curl (linux)\r\n\r\n"}},
         "rc=0 GET FULL 200 res=/x ua=curl (linux"},
        {{{"GET /x\r\nUser-Agent: z\r\n\r\n"}},
         "rc=0 GET SIMPLE 200 res=/x left=User-Agent: z\r\n\r\n"},
        {{{"PUT /x HTTP/1.0\r\nUser-Agent: z\r\n\r\n"}},
         "rc=0 UNSUPPORTED FULL 501 left=User-Agent: z\r\n\r\n"},
        {{{"GET /x HTTP/1.0\r\n \t \r\nUser-Agent: z\r\n\r\n"}},
         "rc=0 GET FULL 200 res=/x left=User-Agent: z\r\n\r\n"},
        // A blank first line, or one that starts with NUL, has no method.
        {{{"\r\nGET /x HTTP/1.0\r\n\r\n"}},
         "rc=0 UNSUPPORTED SIMPLE 501 left=GET /x HTTP/1.0\r\n\r\n"},
        {{{"   \r\n"}}, "rc=0 UNSUPPORTED SIMPLE 501"},
        {{{std::string("\0GET /x HTTP/1.0\r\n\r\n", 20)}}, "rc=0 UNSUPPORTED SIMPLE 501 left=\r\n"},
        // A line over 1022 characters: its rest is read as the next line.
        {{{"GET /x HTTP/1.0\r\nUser-Agent: " + long_value + "Referer: r\r\n\r\n"}},
         "rc=0 GET FULL 200 res=/x ua=" + long_value + " ref=r"},
        {{{"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123", "456789"}, 50ms},
         "rc=0 POST FULL 200 res=/s len=10 content=0123456789"},
        {{{"POST /s HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcNEXT"}},
         "rc=0 POST FULL 200 res=/s len=3 content=abc left=NEXT"},
        {{{"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\nab"}, 0ms, true},
         "rc=0 POST FULL 200 res=/s len=10 content=ab"},
        {{{"POST /s HTTP/1.0\r\nContent-Length: 0\r\n\r\nab"}},
         "rc=0 POST FULL 200 res=/s len=0 content=EMPTY left=ab"},
        {{{"POST /s HTTP/1.0\r\nContent-Length: -3\r\n\r\nab"}},
         "rc=0 POST FULL 200 res=/s len=-3 content=EMPTY left=ab"},
        {{{"GET /s HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"}},
         "rc=0 GET FULL 200 res=/s len=2 content=EMPTY left=ab"},
        {{{"POST /s HTTP/1.0\r\nContent-Length: 70000\r\n\r\nab"}},
         "rc=0 POST FULL 400 res=/s left=\r\nab"},
        // End of stream inside the header: no answer, and at once.
        {{{"GET /x HTTP/1.0\r\nUser-Agent: z\r\n"}, 0ms, true}, "rc=-1 GET FULL 200 res=/x ua=z"},
        {{{""}, 0ms, true}, "rc=-1 UNSUPPORTED SIMPLE 200"},
    };
    for (const auto& c : cases) {
        const Outcome o = get_request(c.client);
        EXPECT_EQ(o.text, c.expected) << c.client.pieces.front();
        EXPECT_LT(o.took_ms, 3000) << c.client.pieces.front();
    }
}

// Each case waits out the budget, so each is a test of its own and they run
// side by side.
class GetRequestBudget : public ::testing::TestWithParam<RequestCase> {};

TEST_P(GetRequestBudget, SpentBudgetEndsTheRequestUnanswered) {
    const Outcome o = get_request(GetParam().client);
    EXPECT_EQ(o.text, GetParam().expected);
    EXPECT_GE(o.took_ms, 4900);
    EXPECT_LT(o.took_ms, 6000);
}

std::string budget_case_name(const ::testing::TestParamInfo<RequestCase>& info) {
    static const char* const kNames[] = {"SendsNothing", "StopsMidLine", "StopsInBody",
                                         "SlowLines"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetRequestBudget,
    ::testing::Values(
        RequestCase{{{}}, "rc=-1 UNSUPPORTED SIMPLE 200"},             // sends nothing
        RequestCase{{{"GET /x HT"}}, "rc=-1 UNSUPPORTED SIMPLE 200"},  // stops mid-line
        RequestCase{{{"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"}},
                    "rc=-1 POST FULL 200 res=/s len=10 content=abc"},  // stops in the body
        // Every line in time for a budget per line, too late for one budget.
        RequestCase{{{"GET /x HTTP/1.0\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "\r\n"}, 1800ms},
                    "rc=-1 GET FULL 200 res=/x"}),
    budget_case_name);

}  // namespace
