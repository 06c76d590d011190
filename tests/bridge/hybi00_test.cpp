// The hybi-00 message reader (0x00 text 0xFF), fed through a socket pair.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "case_name.h"
#include "protocol_peer.h"
#include "relay_support.h"
#include "websocket/Communicate.h"

namespace {

using namespace relay;

// The service thread keeps the texts it reads only for a sink.
testing::Environment* const kKeepTexts =
    testing::AddGlobalTestEnvironment(new relay_test::KeepTexts);

using namespace protocol_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

ws_connection_close read_message(Peer& peer) { return communicate(peer.client); }

struct Case {
    const char* name;
    std::vector<std::string> chunks;
    ws_connection_close status;
    std::string text;     // of a CONTINUE
    std::string carried;  // the bytes after the end byte, kept for the next message
    std::string console;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Hybi00Reader : public testing::TestWithParam<Case> {};

TEST_P(Hybi00Reader, Reads) {
    const Case& c = GetParam();
    Peer peer(HYBI00);
    peer.send_chunks(c.chunks);
    peer.finish();
    CaptureStdout();
    EXPECT_EQ(read_message(peer), c.status);
    EXPECT_EQ(GetCapturedStdout(), c.console);
    const ws_message* m = peer.client->message.get();
    if (c.status == CONTINUE) {
        EXPECT_EQ(as_text(m->msg, m->len), c.text);
        EXPECT_EQ(m->len, c.text.size());
        EXPECT_EQ(m->next, c.carried);
    }
}

const std::string kStart(1, '\0');

const Case kCases[] = {
    Case{"OneReceive", {kStart + "Hi\xFF"}, CONTINUE, "Hi", "", ""},
    Case{"EmptyText", {kStart + "\xFF"}, CONTINUE, "", "", ""},
    Case{"JoinedAcrossReceives",
         {kStart + "Hel", "l", "o\xFFtrailing"},
         CONTINUE,
         "Hello",
         "trailing",
         ""},
    Case{"StartByteAlone", {kStart, "Hi\xFF"}, CONTINUE, "Hi", "", ""},
    Case{"SecondMessageInReceiveIsKept",
         {kStart + "one\xFF" + kStart + "two\xFF"},
         CONTINUE,
         "one",
         kStart + "two\xFF",
         ""},
    Case{"ZeroByteShortensText", {kStart + "a" + kStart + "b\xFF"}, CONTINUE, "a", "", ""},
    Case{"NotAMessageIsDropped",
         {"\x80"
          "abc"},
         CONTINUE,
         "",
         "",
         ""},
    Case{"ClosingHandshake", {std::string("\xFF\x00", 2)}, CLOSE_NORMAL, "", "", ""},
    Case{"AnyReceiveStartingWithEndByte", {"\xFFxyz"}, CLOSE_NORMAL, "", "", ""},
    Case{"PeerClosedBeforeMessage", {}, CLOSE_PROTOCOL, "", "", ""},
    Case{"PeerClosedInText",
         {kStart + "Hi"},
         CLOSE_PROTOCOL,
         "",
         "",
         "Didn't receive any message from client.\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Hybi00Reader, testing::ValuesIn(kCases), board_test::CaseName());

// The cases that the bytes alone decide: neither a peer that leaves nor a
// receive that is dropped whole, which only a receive can show.
std::vector<Case> byteCases() {
    std::vector<Case> out;
    for (const Case& c : kCases) {
        if (!c.chunks.empty() && c.console.empty() &&
            std::string_view(c.name) != "NotAMessageIsDropped")
            out.push_back(c);
    }
    return out;
}

// The reader itself, over the same bytes split anywhere.
class Hybi00Bytes : public testing::TestWithParam<Case> {};

TEST_P(Hybi00Bytes, ReadAlikeForEverySplit) {
    const Case& c = GetParam();
    std::string bytes;
    for (const std::string& chunk : c.chunks) bytes += chunk;
    for (const size_t split : split_points(bytes.size())) {
        FreshMessage fresh;
        const Reading got = read_split(versions::Encoding::kTexts, &fresh.m, bytes, split);
        if (c.status != CONTINUE) {
            EXPECT_EQ(got.last.event, ReadEvent::kEnd) << "split at " << split;
            EXPECT_EQ(got.last.status, c.status);
            continue;
        }
        ASSERT_EQ(got.last.event, ReadEvent::kMessage) << "split at " << split;
        EXPECT_EQ(as_text(fresh.m.msg, fresh.m.len), c.text);
        EXPECT_EQ(bytes.substr(got.taken), c.carried) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Hybi00Bytes, testing::ValuesIn(byteCases()),
                         board_test::CaseName());

// Texts and the close that a client sends in one segment are read in turn,
// each call starting with what the one before carried, as the client's
// thread does.
TEST(Hybi00Reader, ReadsEveryMessageOfOneSegmentInTurn) {
    Peer peer(HYBI00);
    peer.send_chunks(
        {kStart + "one\xFF" + kStart + "\xFF" + kStart + "three\xFF" + std::string("\xFF\x00", 2)});
    std::vector<std::string> texts;
    ws_connection_close status = CONTINUE;
    for (int call = 0; call < 5 && status == CONTINUE; ++call) {
        status = read_message(peer);
        const ws_message* const m = peer.client->message.get();
        if (status == CONTINUE) texts.push_back(as_text(m->msg, m->len));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(status, CLOSE_NORMAL);
}

// A text without end byte is given up once more than 1048575 bytes are
// collected; an end byte in the receive that crosses the bound still counts.
struct LimitCase {
    const char* name;
    std::string last_chunk;
    ws_connection_close status;
    size_t text_length;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class Hybi00Limit : public testing::TestWithParam<LimitCase> {};

TEST_P(Hybi00Limit, EndsOnlyBeyondIt) {
    constexpr size_t kLimit = 1048575;
    Peer peer(HYBI00);
    std::vector<std::string> chunks{kStart + std::string(8191, 'x')};
    while (chunks.size() * 8192 - 1 < kLimit) chunks.emplace_back(8192, 'x');
    ASSERT_EQ(chunks.size() * 8192 - 1, kLimit);  // exactly at the bound, not above
    chunks.push_back(GetParam().last_chunk);
    Writer writer(peer.peer, chunks, true);
    EXPECT_EQ(read_message(peer), GetParam().status);
    if (GetParam().status == CONTINUE) {
        EXPECT_EQ(peer.client->message->len, GetParam().text_length);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hybi00Limit,
    testing::Values(LimitCase{"EndByteRightAtTheBound", "\xFF", CONTINUE, 1048575},
                    LimitCase{"EndByteInCrossingReceive", std::string(8191, 'x') + "\xFF", CONTINUE,
                              1048575 + 8191},
                    LimitCase{"NoEndByte", std::string(8192, 'x'), CLOSE_UNEXPECTED, 0}),
    board_test::CaseName());

// A hixie-75 client's messages have the same framing; reading it blocks
// until it sends or leaves, and never spins.
TEST(Hixie75Reader, ReadsLikeHybi00AndEndsAtEndOfStream) {
    Peer peer(HIXIE75);
    peer.send_chunks({kStart + "Hi\xFF"});
    ASSERT_EQ(read_message(peer), CONTINUE);
    EXPECT_EQ(as_text(peer.client->message->msg, peer.client->message->len), "Hi");
    peer.finish();
    EXPECT_EQ(read_message(peer), CLOSE_PROTOCOL);
}

}  // namespace
