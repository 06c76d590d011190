// The client service thread end to end: a socket pair stands in for the
// browser, the thread runs on the relay's end.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Communicate.h"
#include "protocol_peer.h"
#include "case_name.h"

namespace {

using namespace protocol_test;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string kRfc6455Request =
    "GET /relay HTTP/1.1\r\n"
    "Host: localhost:8082\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

const std::string kHybi00Request =
    "GET /demo HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 1_ tx7X d  <  nw  334J702) 7]o}` 0\r\n"
    "Upgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 18x 6]8vM;54 *(5:  {   U1]8  z [  8\r\n"
    "Origin: http://localhost\r\n"
    "\r\n";
const std::string kHybi00Key3 = "Tm[K T2u";
const std::string kHybi00Answer = "fQJ,fN/4F4!~K~MH";

const std::string kHixie75Request =
    "GET / HTTP/1.1\r\n"
    "Host: localhost\r\n"
    "Upgrade: WebSocket\r\n"
    "Connection: Upgrade\r\n"
    "Origin: http://localhost\r\n"
    "\r\n";

// Receives what the relay sends until `done` holds for it, the relay closes,
// or nothing more comes for a while.
template <typename Done>
std::string receive_until(int fd, Done done, std::chrono::milliseconds limit = 5s) {
    std::string got;
    char buffer[65536];
    while (!done(got)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

std::string receive_response(int fd, size_t after_empty_line = 0) {
    return receive_until(fd, [after_empty_line](const std::string& got) {
        const size_t end = got.find("\r\n\r\n");
        return end != std::string::npos && got.size() >= end + 4 + after_empty_line;
    });
}

// The response goes out just before the client joins the list.
bool listed_soon(int count) {
    for (int tries = 0; tries < 500; ++tries) {
        if (websocket_get_list_length() == count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string receive_until_close(int fd) {
    return receive_until(fd, [](const std::string&) { return false; });
}

class Service : public testing::Test {
protected:
    void SetUp() override { websocket_init(); }
    void TearDown() override {
        if (running_) join();
        websocket_list_free(websocket_list);
        websocket_list = nullptr;
    }

    // Hands the client record to a service thread of its own.
    void start() {
        ws_client* const client = std::exchange(peer_.client, nullptr);
        ASSERT_EQ(pthread_create(&thread_, nullptr, websocket_service, client), 0);
        running_ = true;
    }
    void* join() {
        void* result = nullptr;
        pthread_join(thread_, &result);
        running_ = false;
        return result;
    }

    Peer peer_{UNKNOWN};
    pthread_t thread_{};
    bool running_ = false;
};

struct Refusal {
    const char* name;
    std::vector<std::string> chunks;
    std::string console;
    std::string status;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ServiceRefuses : public Service, public testing::WithParamInterface<Refusal> {};

const std::string kFiller = "X-Filler: " + std::string(8000, 'f') + "\r\n";

TEST_P(ServiceRefuses, WithStatusLineAndConsoleBlock) {
    const Refusal& r = GetParam();
    CaptureStdout();
    start();
    peer_.send_chunks(r.chunks);
    peer_.finish();
    EXPECT_EQ(receive_until_close(peer_.peer), r.status);
    EXPECT_EQ(join(), reinterpret_cast<void*>(1));
    EXPECT_EQ(GetCapturedStdout(), "\nClient experienced an error: \n\t" + r.console + "\nShutting him down ...\n\n");
    EXPECT_EQ(websocket_get_list_length(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRefuses,
    testing::Values(
        Refusal{"NothingSent", {}, "Didn't receive any headers from the client.", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        Refusal{"ClosedBeforeEmptyLine",
                {"GET / HTTP/1.1\r\n", "Host: localhost\r\n"},
                "Didn't receive any headers from the client.",
                "HTTP/1.1 400 Bad Request\r\n\r\n"},
        Refusal{"Tls",
                {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x5b\x90\x1a\x2c\x11", 16)},
                "SSL request is not supported yet.",
                "HTTP/1.1 501 Not Implemented\r\n\r\n"},
        Refusal{"ShortFirstSegment",
                {"GET / HTTP/1"},
                "SSL request is not supported yet.",
                "HTTP/1.1 501 Not Implemented\r\n\r\n"},
        Refusal{"RequestTooLong",
                {"GET / HTTP/1.1\r\n", kFiller, kFiller, kFiller},
                "The request headers were too long.",
                "HTTP/1.1 400 Bad Request\r\n\r\n"},
        Refusal{"RefusedByParser",
                {"POST / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                "The headerline of the request was invalid.",
                "HTTP/1.1 400 Bad Request\r\n\r\n"}),
    board_test::CaseName());

TEST_F(Service, JoinsSplitRequestServesAndClosesOnCloseFrame) {
    start();
    peer_.send_chunks({kRfc6455Request.substr(0, 20), kRfc6455Request.substr(20, 40), kRfc6455Request.substr(60)});
    const std::string response = receive_response(peer_.peer);
    EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
    EXPECT_NE(response.find(kAccept), std::string::npos) << response;

    ASSERT_TRUE(listed_soon(1));
    EXPECT_EQ(websocket_list_multicast_message("hi", 2), 0);
    EXPECT_EQ(receive_until(peer_.peer, [](const std::string& got) { return got.size() >= 4; }), "\x81\x02hi");

    peer_.send_chunks({frame(0x81, "ignored"), frame(0x88, "\x03\xe8")});
    EXPECT_EQ(receive_until_close(peer_.peer), std::string("\x88\x00", 2));
    EXPECT_EQ(join(), nullptr);
    EXPECT_EQ(websocket_get_list_length(), 0);
}

TEST_F(Service, RequestWithBareLineFeedsIsComplete) {
    start();
    std::string request = kRfc6455Request;
    for (size_t at; (at = request.find("\r\n")) != std::string::npos;) request.erase(at, 1);
    peer_.send_chunks({request});
    const std::string response = receive_until(peer_.peer, [](const std::string& got) { return got.size() >= 12; });
    EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
    peer_.finish();
}

TEST_F(Service, Hybi00RequestWaitsForAllEightKeyBytes) {
    start();
    peer_.send_chunks({kHybi00Request + kHybi00Key3.substr(0, 7)});
    EXPECT_EQ(receive_until(peer_.peer, [](const std::string& got) { return !got.empty(); }, 300ms), "");
    peer_.send_chunks({kHybi00Key3.substr(7)});
    const std::string response = receive_response(peer_.peer, kHybi00Answer.size());
    EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
    EXPECT_EQ(response.substr(response.size() - kHybi00Answer.size()), kHybi00Answer);

    // Its messages are read; its closing handshake ends it with its close frame.
    peer_.send_chunks({std::string("\x00Hi\xFF", 4), "\x80junk", std::string("\xFF\x00", 2)});
    EXPECT_EQ(receive_until_close(peer_.peer), std::string("\xFF\x00", 2));
    EXPECT_EQ(join(), nullptr);
}

// The bytes of following frames carried between messages, up to the most
// that one receive can leave behind.
TEST_F(Service, CarriesFollowingFramesBetweenMessages) {
    start();
    peer_.send_chunks({kRfc6455Request});
    receive_response(peer_.peer);
    const std::string first = frame(0x81, std::string(8185, 'a'));
    const std::string second = frame(0x81, std::string(9000, 'b'));
    peer_.send_chunks({first.substr(0, 8192), first.substr(8192) + second.substr(0, 8191),
                       second.substr(8191) + frame(0x81, "c") + frame(0x81, "d") + frame(0x88, "")});
    EXPECT_EQ(receive_until_close(peer_.peer), std::string("\x88\x00", 2));
    EXPECT_EQ(join(), nullptr);
}

TEST_F(Service, Hixie75ClientStaysUntilEndOfStream) {
    start();
    peer_.send_chunks({kHixie75Request});
    const std::string response = receive_response(peer_.peer);
    EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
    peer_.send_chunks({std::string("\x00Hi\xFF", 4), "stray"});
    // Nothing ends it while it is quiet, and it is sent no data frames.
    EXPECT_EQ(receive_until(peer_.peer, [](const std::string& got) { return !got.empty(); }, 300ms), "");
    EXPECT_TRUE(listed_soon(1));
    EXPECT_EQ(websocket_list_multicast_message("data", 4), 0);
    peer_.finish();
    EXPECT_EQ(receive_until_close(peer_.peer), "");
    EXPECT_EQ(join(), nullptr);
    EXPECT_EQ(websocket_get_list_length(), 0);
}

}  // namespace
