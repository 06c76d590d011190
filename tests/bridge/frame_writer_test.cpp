// The frame writer: length forms, frames and close frames per version, and
// sends that a client which stops reading cannot stall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "bridge/fanout.h"
#include "protocol_peer.h"
#include "relay_support.h"
#include "websocket/Communicate.h"

namespace {

using namespace relay;

using namespace protocol_test;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using versions::Encoding;

std::string framed(Encoding encoding, const std::string& text,
                   framing::Opcode opcode = framing::kText) {
    std::string out;
    frame_message(encoding, opcode, text, out);
    return out;
}

struct LengthCase {
    size_t length;
    std::string head;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length; }

class EncodeMessage : public testing::TestWithParam<LengthCase> {};

TEST_P(EncodeMessage, ChoosesLengthFormAndFramesBothWays) {
    const std::string text(GetParam().length, 't');
    EXPECT_EQ(framed(Encoding::kFrames, text), GetParam().head + text);
    // A binary frame differs in its opcode alone.
    const std::string binary_head = '\x82' + GetParam().head.substr(1);
    EXPECT_EQ(framed(Encoding::kFrames, text, framing::kBinary), binary_head + text);
    EXPECT_EQ(framed(Encoding::kTexts, text), '\0' + text + '\xFF');
    EXPECT_EQ(framed(Encoding::kNone, text), "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EncodeMessage,
    testing::Values(LengthCase{0, std::string("\x81\x00", 2)}, LengthCase{125, "\x81\x7D"},
                    LengthCase{126, std::string("\x81\x7E\x00\x7E", 4)},
                    LengthCase{65535, "\x81\x7E\xFF\xFF"},
                    LengthCase{65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)}),
    [](const testing::TestParamInfo<LengthCase>& info) {
        return "Length" + std::to_string(info.param.length);
    });

TEST(FrameWriter, Ntohl64PutsTheMostSignificantByteFirst) {
    const uint64_t value = 0x0102030405060708;
    const uint64_t wire = ntohl64(value);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&wire), 8),
              "\x01\x02\x03\x04\x05\x06\x07\x08");
    EXPECT_EQ(ntohl64(wire), value);
}

struct VersionCase {
    ws_type type;
    std::string text_frame;   // what a text "Hi" puts on the wire
    std::string close_frame;  // what websocket_closeframe puts on the wire
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.type; }

class PerVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(PerVersion, SendsItsOwnTextFrame) {
    Peer peer(GetParam().type);
    relay_test::send_text(peer.client, "Hi");
    EXPECT_EQ(peer.pending(), GetParam().text_frame);
}

TEST_P(PerVersion, SendsItsOwnCloseFrameWithoutStatus) {
    Peer peer(GetParam().type);
    websocket_closeframe(peer.client, CLOSE_PROTOCOL);
    EXPECT_EQ(peer.pending(), GetParam().close_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PerVersion,
    testing::Values(VersionCase{RFC6455, "\x81\x02Hi", std::string("\x88\x00", 2)},
                    VersionCase{HYBI10, "\x81\x02Hi", std::string("\x88\x00", 2)},
                    VersionCase{HYBI07, "\x81\x02Hi", std::string("\x88\x00", 2)},
                    VersionCase{HYBI00, std::string("\x00Hi\xFF", 4), std::string("\xFF\x00", 2)},
                    VersionCase{HIXIE75, "", ""}, VersionCase{UNKNOWN, "", ""}),
    [](const testing::TestParamInfo<VersionCase>& info) {
        return "Type" + std::to_string(info.param.type);
    });

TEST(FrameWriter, Hixie75ClientGetsNoDataFrameAndStaysConnected) {
    Peer peer(HIXIE75);
    relay_test::send_text(peer.client, "Hi");
    EXPECT_EQ(peer.pending(), "");
    peer.send_chunks({"still there"});
    char got[32];
    EXPECT_EQ(recv(peer.client->conn.fd(), got, sizeof got, 0), 11);
}

TEST(FrameWriter, SendCarriesZeroBytesInEveryFraming) {
    for (const auto& [type, frame] : {std::pair{RFC6455, std::string("\x81\x05"
                                                                     "ab\0cd",
                                                                     7)},
                                      std::pair{HYBI00, std::string("\0ab\0cd\xFF", 7)}}) {
        Peer peer(type);
        relay_test::send_text(peer.client, std::string_view("ab\0cd", 5));
        EXPECT_EQ(peer.pending(), frame) << type;
    }
}

// Listed clients with a small lag, for clients that stop reading.
class WithSmallLag : public testing::Test {
protected:
    static constexpr size_t kLag = 64 * 1024;
    void SetUp() override {
        fanout::set_lag(kLag);
        websocket_init();
    }
    void TearDown() override {
        relay_test::list_free(websocket_list);
        websocket_list = nullptr;
        fanout::set_lag(fanout::kDefaultLagKiB * 1024);
    }
    // Lists the peer's client; the list owns it from now on.
    ws_client* list(Peer& peer) {
        relay_test::list_add(websocket_list, peer.client);
        return std::exchange(peer.client, nullptr);
    }
    // What the peer reads until the relay ends the connection (or 10 s
    // pass), pushing the client's bytes whenever the socket may have room,
    // as the client's own thread does.
    static std::string read_to_end(const Peer& peer, ws_client* client) {
        std::string got;
        char buffer[16384];
        for (const auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline;) {
            const ssize_t n = recv(peer.peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            if (n < 0) fanout::push(client);
        }
        return got;
    }
};

// A client whose socket is full only falls behind: the multicast never
// waits for it, a client that reads gets every frame whole and in order,
// and one that falls more than the lag behind is cut off after whole frames
// (the last perhaps cut short), with the policy close where it fits.
TEST_F(WithSmallLag, AStalledClientIsCutOffAndTheOthersGetEveryFrame) {
    Peer stalled(RFC6455, SOCK_STREAM);
    Peer reading(RFC6455, SOCK_STREAM);
    const int small = 4096;
    setsockopt(stalled.client->conn.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ws_client* const staller = list(stalled);
    ws_client* const reader = list(reading);

    constexpr int kTexts = 64;
    const std::string text(4000, 't');
    std::string expected;
    for (int i = 0; i < kTexts; ++i) expected += framed(Encoding::kFrames, text);
    std::string got;
    std::thread drain([&] {
        char buffer[16384];
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = recv(reading.peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            // What the client's own thread does when its socket has room.
            if (n <= 0) fanout::push(reader);
        }
    });
    CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    // Paced, so that the reading client keeps within the lag.
    for (int i = 0; i < kTexts; ++i) {
        relay_test::multicast_message(text.data(), text.size());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the multicast waited";
    drain.join();
    const std::string console = GetCapturedStdout();
    EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size();
    EXPECT_NE(console.find("cut off: "), std::string::npos) << console;

    // What the stalled client got is the stream's start, then perhaps the
    // policy close, then the end.
    std::string cut = read_to_end(stalled, staller);
    const std::string policy_close("\x88\x02\x03\xf0", 4);
    if (cut.size() >= 4 && cut.compare(cut.size() - 4, 4, policy_close) == 0)
        cut.resize(cut.size() - 4);
    EXPECT_LT(cut.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, cut.size(), cut) == 0) << "a frame followed a cut one";
}

// A client cut off in the middle of a frame gets the rest of that frame,
// then the close (with the policy status where its framing has one), then
// the end of the connection, once it reads again.
TEST_F(WithSmallLag, ACutOffClientGetsTheRestOfItsFrameThenThePolicyClose) {
    const std::string text(4000, 't');
    const struct {
        ws_type type;
        std::string frame;
        std::string close;
    } cases[] = {
        {RFC6455, framed(Encoding::kFrames, text), std::string("\x88\x02\x03\xf0", 4)},
        {HYBI00, framed(Encoding::kTexts, text), std::string("\xFF\x00", 2)},
    };
    for (const auto& c : cases) {
        Peer stalled(c.type, SOCK_STREAM);
        const int small = 4096;
        setsockopt(stalled.client->conn.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ws_client* const client = list(stalled);
        CaptureStdout();
        // More than the lag and what the socket holds, less than the ring.
        for (int i = 0; i < 64; ++i) relay_test::multicast_message(text.data(), text.size());
        EXPECT_NE(GetCapturedStdout().find("cut off: "), std::string::npos) << c.type;

        std::string got = read_to_end(stalled, client);
        ASSERT_GE(got.size(), c.close.size()) << c.type;
        EXPECT_EQ(got.substr(got.size() - c.close.size()), c.close) << c.type;
        got.resize(got.size() - c.close.size());
        EXPECT_EQ(got.size() % c.frame.size(), 0u) << c.type << ": the last frame was not finished";
        for (size_t at = 0; at < got.size(); at += c.frame.size())
            ASSERT_TRUE(got.compare(at, c.frame.size(), c.frame) == 0) << c.type << " at " << at;
    }
}

}  // namespace
