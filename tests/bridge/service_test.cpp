// The client service thread end to end: a socket pair stands in for the
// browser, the thread runs on the relay's end.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/fanout.h"
#include "case_name.h"
#include "protocol_peer.h"
#include "relay_client.h"
#include "relay_support.h"
#include "websocket/Communicate.h"

namespace {

using namespace relay;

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
        relay_test::list_free(websocket_list);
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
    EXPECT_EQ(GetCapturedStdout(),
              "\nClient experienced an error: \n\t" + r.console + "\nShutting him down ...\n\n");
    EXPECT_EQ(websocket_get_list_length(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRefuses,
    testing::Values(
        Refusal{"NothingSent",
                {},
                "Didn't receive any headers from the client.",
                "HTTP/1.1 400 Bad Request\r\n\r\n"},
        Refusal{"ClosedBeforeEmptyLine",
                {"GET / HTTP/1.1\r\n", "Host: localhost\r\n"},
                "Didn't receive any headers from the client.",
                "HTTP/1.1 400 Bad Request\r\n\r\n"},
        Refusal{
            "Tls",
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
    peer_.send_chunks({kRfc6455Request.substr(0, 20), kRfc6455Request.substr(20, 40),
                       kRfc6455Request.substr(60)});
    const std::string response = receive_response(peer_.peer);
    EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
    EXPECT_NE(response.find(kAccept), std::string::npos) << response;

    ASSERT_TRUE(listed_soon(1));
    EXPECT_EQ(relay_test::multicast_message("hi", 2), 0);
    EXPECT_EQ(receive_until(peer_.peer, [](const std::string& got) { return got.size() >= 4; }),
              "\x81\x02hi");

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
    const std::string response =
        receive_until(peer_.peer, [](const std::string& got) { return got.size() >= 12; });
    EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
    peer_.finish();
}

TEST_F(Service, Hybi00RequestWaitsForAllEightKeyBytes) {
    start();
    peer_.send_chunks({kHybi00Request + kHybi00Key3.substr(0, 7)});
    EXPECT_EQ(receive_until(
                  peer_.peer, [](const std::string& got) { return !got.empty(); }, 300ms),
              "");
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
    peer_.send_chunks(
        {first.substr(0, 8192), first.substr(8192) + second.substr(0, 8191),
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
    EXPECT_EQ(receive_until(
                  peer_.peer, [](const std::string& got) { return !got.empty(); }, 300ms),
              "");
    EXPECT_TRUE(listed_soon(1));
    EXPECT_EQ(relay_test::multicast_message("data", 4), 0);
    peer_.finish();
    EXPECT_EQ(receive_until_close(peer_.peer), "");
    EXPECT_EQ(join(), nullptr);
    EXPECT_EQ(websocket_get_list_length(), 0);
}

// ------------------------------------------------------ receive budget

// The upgrade request must be complete within the budget from the accept; a
// client past it is closed without a word, on the wire or on the console.
TEST_F(Service, RequestNotCompleteWithinTheBudgetIsClosedWithoutAResponse) {
    for (const std::string& sent : {std::string(), kRfc6455Request.substr(0, 40)}) {
        SCOPED_TRACE(sent.empty() ? "silent" : "stopped inside the request");
        Peer peer(UNKNOWN, SOCK_STREAM);
        websocket_receive_budget = 200ms;
        CaptureStdout();
        pthread_t thread{};
        ASSERT_EQ(pthread_create(&thread, nullptr, websocket_service,
                                 std::exchange(peer.client, nullptr)),
                  0);
        if (!sent.empty()) peer.send_chunks({sent});
        // The peer's side stays open: only the budget can end this.
        EXPECT_EQ(receive_until_close(peer.peer), "");
        void* result = nullptr;
        pthread_join(thread, &result);
        websocket_receive_budget = kReceiveBudget;
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(websocket_get_list_length(), 0);
    }
}

// ------------------------------------------------ sharing the client socket

// One whole server frame off the front of `bytes`: its byte 0 and payload;
// false when no whole frame is there yet.
bool take_frame(std::string& bytes, uint8_t& byte0, std::string& payload) {
    if (bytes.size() < 2) return false;
    const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    uint64_t len = at(1) & 0x7F;
    size_t header = 2;
    if (len >= 126) {
        header = len == 126 ? 4 : 10;
        if (bytes.size() < header) return false;
        len = 0;
        for (size_t i = 2; i < header; ++i) len = len << 8 | at(i);
    }
    if (bytes.size() < header + len) return false;
    byte0 = at(0);
    payload = bytes.substr(header, len);
    bytes.erase(0, header + len);
    return true;
}

// A lag that a client reading as fast as it can never reaches, however
// fast the test's serial side multicasts.
class ServiceWithLongLag : public Service {
protected:
    void SetUp() override {
        fanout::set_lag(fanout::kMaxLagKiB * 1024);
        Service::SetUp();
    }
    void TearDown() override {
        Service::TearDown();
        fanout::set_lag(fanout::kDefaultLagKiB * 1024);
    }
};

// The relay answers pings on the client's own thread while the serial side
// may be halfway through a long frame to the same client: each frame must
// still go out whole.
TEST_F(ServiceWithLongLag, PongsNeverLandInsideAMulticastFrame) {
    Peer peer(UNKNOWN, SOCK_STREAM);
    // A small send buffer makes every packet go out in many parts.
    const int small = 4096;
    setsockopt(peer.client->conn.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    pthread_t thread{};
    ASSERT_EQ(
        pthread_create(&thread, nullptr, websocket_service, std::exchange(peer.client, nullptr)),
        0);
    peer.send_chunks({kRfc6455Request});
    receive_response(peer.peer);
    ASSERT_TRUE(listed_soon(1));

    constexpr int kPackets = 20;
    constexpr int kPings = 200;
    const std::string packet(200000, 'm');
    std::thread serial([&] {
        for (int i = 0; i < kPackets; ++i)
            relay_test::multicast_message(packet.data(), packet.size());
    });
    std::thread pinger([&] {
        for (int i = 0; i < kPings; ++i) {
            const std::string ping = frame(0x89, std::to_string(i));
            if (send(peer.peer, ping.data(), ping.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(ping.size()))
                return;
        }
    });

    int texts = 0;
    int pongs = 0;
    std::string fault;
    std::string bytes;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fault.empty() && (texts < kPackets || pongs < kPings) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{peer.peer, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        const ssize_t n = recv(peer.peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        uint8_t byte0 = 0;
        std::string payload;
        while (fault.empty() && take_frame(bytes, byte0, payload)) {
            if (byte0 == 0x81 && payload == packet) {
                ++texts;
            } else if (byte0 == 0x8A && payload == std::to_string(pongs)) {
                ++pongs;
            } else {
                fault = "a broken frame after " + std::to_string(texts) + " texts and " +
                        std::to_string(pongs) + " pongs";
            }
        }
    }
    // Ends the pinger's sends and the multicasts to this client.
    shutdown(peer.peer, SHUT_RDWR);
    serial.join();
    pinger.join();
    pthread_join(thread, nullptr);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(texts, kPackets);
    EXPECT_EQ(pongs, kPings);
}

// A client that got its 101 response gets every packet multicast after it,
// however the joining and the multicasts interleave.
TEST_F(Service, AClientThatGotItsResponseMissesNoLaterPacket) {
    constexpr int kJoins = 100;
    constexpr uint64_t kMaxPackets = 10000000;  // bounds the serial side
    std::atomic<uint64_t> begun{0};
    std::atomic<bool> stop{false};
    std::thread serial([&] {
        for (uint64_t i = 1; i <= kMaxPackets && !stop.load(); ++i) {
            begun.store(i);
            const std::string text = std::to_string(i);
            relay_test::multicast_message(text.data(), text.size());
        }
    });
    // A failed assertion leaves the loop early: the serial side must still
    // be stopped, or its running thread would end the test binary.
    struct StopSerial {
        std::atomic<bool>& stop;
        std::thread& serial;
        ~StopSerial() {
            stop.store(true);
            serial.join();
        }
    } const stop_serial{stop, serial};
    for (int join = 0; join < kJoins && !HasFailure(); ++join) {
        Peer peer(UNKNOWN, SOCK_STREAM);
        pthread_t thread{};
        ASSERT_EQ(pthread_create(&thread, nullptr, websocket_service,
                                 std::exchange(peer.client, nullptr)),
                  0);
        peer.send_chunks({kRfc6455Request});
        std::string got = receive_response(peer.peer);
        const size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        // Every multicast begun from now on started after the response was sent.
        const uint64_t before = begun.load();
        got.erase(0, end + 4);
        std::vector<uint64_t> numbers;
        while (numbers.size() < 3) {
            relay_test::Frame f;
            const ssize_t used = relay_test::parse_frame(relay_test::Version::Rfc6455, got, f);
            ASSERT_GE(used, 0);
            if (used > 0) {
                numbers.push_back(std::stoull(f.text));
                got.erase(0, static_cast<size_t>(used));
                continue;
            }
            const std::string more =
                receive_until(peer.peer, [](const std::string& s) { return !s.empty(); });
            ASSERT_FALSE(more.empty()) << "the stream stopped";
            got += more;
        }
        EXPECT_LE(numbers[0], before + 1)
            << "join " << join << " missed packets " << before + 1 << " to " << numbers[0] - 1;
        EXPECT_EQ(numbers[1], numbers[0] + 1);
        EXPECT_EQ(numbers[2], numbers[1] + 1);
        // The client leaves for good: one that only stopped reading would
        // hold the multicast for its whole send budget once its buffer fills.
        shutdown(peer.peer, SHUT_RDWR);
        pthread_join(thread, nullptr);
    }
}

}  // namespace
