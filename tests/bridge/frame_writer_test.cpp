// The frame writer: length forms, frames and close frames per version, and
// sends that a client which stops reading cannot stall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bridge/Communicate.h"
#include "protocol_peer.h"

namespace {

using namespace protocol_test;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Encoded {
    ws_message m{};
    explicit Encoded(const std::string& text) {
        m.msg = strdup(text.c_str());
        m.len = text.size();
    }
    ~Encoded() { websocket_message_free(&m); }
};

struct LengthCase {
    size_t length;
    std::string head;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length; }

class EncodeMessage : public testing::TestWithParam<LengthCase> {};

TEST_P(EncodeMessage, ChoosesLengthFormAndFramesBothWays) {
    const std::string text(GetParam().length, 't');
    Encoded e(text);
    ASSERT_EQ(encodeMessage(&e.m), CONTINUE);
    EXPECT_EQ(as_text(e.m.enc, e.m.enc_len), GetParam().head + text);
    EXPECT_EQ(as_text(e.m.hybi00, e.m.len + 2), '\0' + text + '\xFF');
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
    std::string text_frame;   // what websocket_send of "Hi" puts on the wire
    std::string close_frame;  // what websocket_closeframe puts on the wire
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.type; }

class PerVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(PerVersion, SendsItsOwnTextFrame) {
    Peer peer(GetParam().type);
    EXPECT_EQ(websocket_send(peer.client, "Hi", 2), 0);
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
    Encoded e("Hi");
    ASSERT_EQ(encodeMessage(&e.m), CONTINUE);
    EXPECT_EQ(websocket_transmit(peer.client, &e.m), -1);
    peer.send_chunks({"still there"});
    char got[32];
    EXPECT_EQ(recv(peer.client->socket_id, got, sizeof got, 0), 11);
}

TEST(FrameWriter, SendCarriesZeroBytesInEveryFraming) {
    for (const auto& [type, frame] : {std::pair{RFC6455, std::string("\x81\x05"
                                                                     "ab\0cd",
                                                                     7)},
                                      std::pair{HYBI00, std::string("\0ab\0cd\xFF", 7)}}) {
        Peer peer(type);
        EXPECT_EQ(websocket_send(peer.client, "ab\0cd", 5), 0);
        EXPECT_EQ(peer.pending(), frame) << type;
    }
}

TEST(FrameWriter, SendWithoutClientFails) {
    CaptureStdout();
    EXPECT_EQ(websocket_send(nullptr, "x", 1), -1);
    EXPECT_EQ(GetCapturedStdout(), "Client Error");
}

// A client that stops reading is cut off after the send budget, and never
// receives anything after the part of the frame that got out.
TEST(FrameWriter, StalledClientIsShutDownWithoutMixingFrames) {
    Peer peer(RFC6455, SOCK_STREAM);
    const std::string big(MAXMESSAGE, 'B');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(websocket_send(peer.client, big.data(), big.size()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(websocket_send(peer.client, "after", 5), 0);

    const std::string got = peer.until_close();
    Encoded first(big);
    ASSERT_EQ(encodeMessage(&first.m), CONTINUE);
    const std::string whole = as_text(first.m.enc, first.m.enc_len);
    EXPECT_LT(got.size(), whole.size());
    EXPECT_EQ(got, whole.substr(0, got.size()));
    // The client's own service thread sees the end of the stream.
    char byte;
    EXPECT_EQ(recv(peer.client->socket_id, &byte, 1, 0), 0);
}

// A client that reads, however slowly, gets every frame whole and in order.
TEST(FrameWriter, SlowReaderGetsWholeFrames) {
    Peer peer(RFC6455, SOCK_STREAM);
    const std::string big(MAXMESSAGE, 'S');
    Encoded first(big);
    ASSERT_EQ(encodeMessage(&first.m), CONTINUE);
    const std::string expected = as_text(first.m.enc, first.m.enc_len) + "\x81\x04next";
    std::string got;
    std::thread reader([&] {
        char buffer[16384];
        while (got.size() < expected.size()) {
            const ssize_t n = recv(peer.peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            got.append(buffer, n);
            std::this_thread::sleep_for(100us);
        }
    });
    EXPECT_EQ(websocket_send(peer.client, big.data(), big.size()), 0);
    EXPECT_EQ(websocket_send(peer.client, "next", 4), 0);
    reader.join();
    EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size()
                                 << " bytes";
}

}  // namespace
