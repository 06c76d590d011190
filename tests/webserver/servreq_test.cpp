// The child's edge: receiving a request within its time limit from a client
// that sends in pieces, stops or closes, and ending a connection whose client
// sent more than its request.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "process.h"
#include "socket_pair.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"
#include "webserver/servreq.h"

using namespace paneld;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the client sends: pieces with a pause before each one but the first,
// and whether it then closes its side.
struct Client {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause = 0ms;
    bool close_after = false;
};

void play(int fd, const Client& client) {
    for (size_t i = 0; i < client.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(client.pause);
        if (!board_test::send_all(fd, client.pieces[i])) break;
    }
    if (client.close_after) shutdown(fd, SHUT_WR);
}

struct Outcome {
    std::string text;  // how the request arrived, and the fields that matter here
    Clock::duration took{};
};

Outcome get_request(const Client& client) {
    board_test::SocketPair pair;
    net::Connection conn(pair.release_end());
    std::thread peer([&] { play(pair.peer, client); });
    ReqInfo req;
    InitReqInfo(&req, "/srv");
    const auto start = Clock::now();
    const Arrival arrival =
        Get_Request(conn, &req, net::deadline_in(std::chrono::seconds(REQ_TIME_LIMIT_SECONDS)));
    Outcome o{{}, Clock::now() - start};
    peer.join();
    static const char* const kArrivals[] = {"nothing", "request", "request and more"};
    o.text = std::string(kArrivals[static_cast<int>(arrival)]) + " " + std::to_string(req.status);
    if (!req.resource.empty()) o.text += " res=" + req.resource;
    if (req.content) o.text += " content=" + *req.content;
    return o;
}

struct RequestCase {
    const char* name;
    Client client;
    std::string expected;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

TEST(GetRequest, ArrivalsInTime) {
    const RequestCase cases[] = {
        {"whole", {{"GET /x HTTP/1.0\r\n\r\n"}}, "request 200 res=/x"},
        {"header in pieces",
         {{"GET /in", "dex.html HTTP/1", ".0\r\nUser-Agent: z\r", "\n\r\n"}, 50ms},
         "request 200 res=/index.html"},
        {"body in pieces",
         {{"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123", "45", "6789"}, 50ms},
         "request 200 res=/s content=0123456789"},
        {"body cut by the end",
         {{"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\nab"}, 0ms, true},
         "request 200 res=/s content=ab"},
        {"bytes past the body",
         {{"POST /s HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcNEXT"}},
         "request and more 200 res=/s content=abc"},
        {"refused with the rest unread",
         {{"PUT /x HTTP/1.0\r\nUser-Agent: z\r\n\r\n"}},
         "request and more 501"},
        // The stream ends inside the header: nothing to answer, and at once.
        {"ends in the header",
         {{"GET /x HTTP/1.0\r\nUser-Agent: z\r\n"}, 0ms, true},
         "nothing 200 res=/x"},
        {"ends before a byte", {{""}, 0ms, true}, "nothing 200"},
    };
    for (const auto& c : cases) {
        const Outcome o = get_request(c.client);
        EXPECT_EQ(o.text, c.expected) << c.name;
        EXPECT_LT(o.took, 3s) << c.name;
    }
}

// Each case waits out the time limit, so each is a test of its own and they
// run side by side.
class GetRequestBudget : public ::testing::TestWithParam<RequestCase> {};

TEST_P(GetRequestBudget, SpentBudgetEndsTheRequestUnanswered) {
    const Outcome o = get_request(GetParam().client);
    EXPECT_EQ(o.text, GetParam().expected);
    EXPECT_GE(o.took, 4900ms);
    EXPECT_LT(o.took, 6s);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetRequestBudget,
    ::testing::Values(
        RequestCase{"SendsNothing", {{}}, "nothing 200"},
        RequestCase{"StopsMidLine", {{"GET /x HT"}}, "nothing 200"},
        RequestCase{"StopsInBody",
                    {{"POST /s HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"}},
                    "nothing 200 res=/s content=abc"},
        // Every line in time for a limit per line, too late for one limit.
        RequestCase{"SlowLines",
                    {{"GET /x HTTP/1.0\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "\r\n"}, 1800ms},
                    "nothing 200 res=/x"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// The server's own bounds: nothing here comes near them.
const Service_Limits kLimits{std::chrono::seconds(30), SEND_PROGRESS_TIME};

// A whole request served on a socket pair: the client sends, keeps its side
// open, reads the answer to its end and closes after `linger`.
class ServiceRequest : public ::testing::Test {
protected:
    void SetUp() override { root.write("htdocs/index.html", "page\n"); }

    struct Served {
        std::string answer;            // all the client read before the server's end
        Clock::duration service_took;  // Service_Request's whole time
    };

    Served serve(const std::string& request, std::chrono::milliseconds linger) {
        board_test::SocketPair pair;
        net::Connection conn(pair.release_end());
        Served s;
        std::thread server([&] {
            const auto start = Clock::now();
            Service_Request(conn, root.path().c_str(), kLimits, {});
            s.service_took = Clock::now() - start;
            conn.close();
        });
        board_test::send_all(pair.peer, request);
        s.answer = board_test::recv_until_close(pair.peer, 5s);
        std::this_thread::sleep_for(linger);
        close(pair.peer);
        pair.peer = -1;
        server.join();
        return s;
    }

    webtest::TempDir root;
};

// With the request read to its end the server closes at once; with input
// left unread it first ends its side, then reads until the client closes.
TEST_F(ServiceRequest, UnreadInputIsDrainedUntilTheClientCloses) {
    const Served whole = serve("GET /index.html\r\n", 1500ms);
    EXPECT_EQ(whole.answer, "page\n");
    EXPECT_LT(whole.service_took, 1s);

    const Served more = serve("GET /index.html\r\nUser-Agent: z\r\n\r\n", 500ms);
    EXPECT_EQ(more.answer, "page\n");
    EXPECT_GE(more.service_took, 500ms);
    EXPECT_LT(more.service_took, 1500ms);
}

TEST_F(ServiceRequest, DrainingEndsAfterTwoSeconds) {
    const Served s = serve("GET /index.html\r\nUser-Agent: z\r\n\r\n", 3s);
    EXPECT_EQ(s.answer, "page\n");
    EXPECT_GE(s.service_took, 1900ms);
    EXPECT_LT(s.service_took, 3500ms);
}

}  // namespace
