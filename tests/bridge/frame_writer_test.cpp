// The frame writer: length forms, frames and close frames per version, and
// sends that a client which stops reading cannot stall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bridge/Communicate.h"
#include "protocol_peer.h"
#include "relay_support.h"

namespace {

using namespace protocol_test;
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using versions::Encoding;

std::string framed(Encoding encoding, const std::string& text) {
    std::string out;
    frame_text(encoding, text, out);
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

// A client that stops reading is cut off after the send budget, and never
// receives anything after the part of the frame that got out.
TEST(FrameWriter, StalledClientIsShutDownWithoutMixingFrames) {
    Peer peer(RFC6455, SOCK_STREAM);
    const std::string big(MAXMESSAGE, 'B');
    const auto start = std::chrono::steady_clock::now();
    relay_test::send_text(peer.client, big);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    relay_test::send_text(peer.client, "after");

    const std::string got = peer.until_close();
    const std::string whole = framed(Encoding::kFrames, big);
    EXPECT_LT(got.size(), whole.size());
    EXPECT_EQ(got, whole.substr(0, got.size()));
    // The client's own service thread sees the end of the stream.
    char byte;
    EXPECT_EQ(recv(peer.client->conn.fd(), &byte, 1, 0), 0);
}

// A client that reads, however slowly, gets every frame whole and in order.
TEST(FrameWriter, SlowReaderGetsWholeFrames) {
    Peer peer(RFC6455, SOCK_STREAM);
    const std::string big(MAXMESSAGE, 'S');
    const std::string expected = framed(Encoding::kFrames, big) + "\x81\x04next";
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
    relay_test::send_text(peer.client, big);
    relay_test::send_text(peer.client, "next");
    reader.join();
    EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size()
                                 << " bytes";
}

}  // namespace
