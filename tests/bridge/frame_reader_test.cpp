// The frame reader of the RFC 6455 family, fed through a socket pair.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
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
using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using versions::Encoding;

// Reads one message for `peer` as its service thread does.
ws_connection_close read_message(Peer& peer) { return communicate(peer.client); }

// Length field of a header with no payload following.
std::string header64(uint8_t byte0, uint64_t declared) {
    // The second byte sets the mask bit and length code 127, which in RFC 6455 means an eight-byte
    // length follows.
    std::string out{static_cast<char>(byte0), static_cast<char>(0x80 | 127)};
    // Most significant byte first: 0x0102 becomes six zero bytes, then 0x01 and 0x02.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(declared >> shift);
    // Four mask-key bytes and no payload, so only the header's claimed length is tested.
    return out + "abcd";
}

// ------------------------------------------------------- over bytes

struct ReadCase {
    const char* name;
    std::vector<std::string> chunks;
    // Read before the chunks, as bytes a previous message left behind.
    std::string carried;  // bytes before the chunks
    std::string text;
    // The first frame's whole first byte, FIN bit included: 0x81 for a single frame, 0x01 for a
    // fragmented message.
    uint8_t opcode;
    // The bytes after the message that the reader must leave untaken.
    std::string leftover;
};

// Lets failure output name the case rather than dump its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderReads : public testing::TestWithParam<ReadCase> {};

TEST_P(FrameReaderReads, YieldsTextAndLeftoverForEverySplit) {
    const ReadCase& c = GetParam();
    // Only the concatenation is read here; the case's chunk boundaries are replaced by every split
    // point below.
    std::string bytes = c.carried;
    for (const std::string& chunk : c.chunks) bytes += chunk;
    for (const size_t split : split_points(bytes.size())) {
        FreshMessage fresh;
        const Reading got = read_split(Encoding::kFrames, &fresh.m, bytes, split);
        ASSERT_EQ(got.last.event, ReadEvent::kMessage) << "split at " << split;
        const ws_message& m = fresh.m;
        // len excludes the terminator, which the next check expects right after the text.
        EXPECT_EQ(m.len, c.text.size());
        EXPECT_EQ(as_text(m.msg, m.len + 1), c.text + '\0');
        EXPECT_EQ(m.opcode, c.opcode);
        // taken counts the bytes the reader consumed, so the rest must be exactly the expected
        // leftover.
        EXPECT_EQ(bytes.substr(got.taken), c.leftover) << "split at " << split;
        EXPECT_EQ(got.pongs, "");
    }
}

const std::string kHello = frame(0x81, "Hello");
const std::string kLong(300, 'L');
const std::string kLongFrame = frame(0x81, kLong);
// The first four bytes of a following frame: its two header bytes and half its mask key. A partial
// header must stay untaken.
const std::string kNextStart = frame(0x81, "next").substr(0, 4);

// Lengths 125 and 126 straddle the 7-bit and 16-bit length forms, and 65536 needs the 64-bit one.
// Longer forms than needed are accepted for short texts. Fragments may each have their own key,
// and the message keeps its first frame's opcode. With fragments, the leftover begins after the
// last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReaderReads,
    testing::Values(
        ReadCase{"Whole", {kHello}, "", "Hello", 0x81, ""},
        ReadCase{"Empty", {frame(0x81, "")}, "", "", 0x81, ""},
        ReadCase{
            "Length125", {frame(0x81, std::string(125, 'a'))}, "", std::string(125, 'a'), 0x81, ""},
        ReadCase{
            "Length126", {frame(0x81, std::string(126, 'b'))}, "", std::string(126, 'b'), 0x81, ""},
        ReadCase{"Length65536", chunked(frame(0x81, std::string(65536, 'c')), 8192), "",
                 std::string(65536, 'c'), 0x81, ""},
        ReadCase{"LongFormsForShortText16",
                 {frame(0x81, "Hi", kKey, LengthForm::Bits16)},
                 "",
                 "Hi",
                 0x81,
                 ""},
        ReadCase{"LongFormsForShortText64",
                 {frame(0x81, "Hi", kKey, LengthForm::Bits64)},
                 "",
                 "Hi",
                 0x81,
                 ""},
        ReadCase{"ByteAtATime", chunked(kHello, 1), "", "Hello", 0x81, ""},
        ReadCase{"ByteAtATime64", chunked(frame(0x81, "Hello", kKey, LengthForm::Bits64), 1), "",
                 "Hello", 0x81, ""},
        ReadCase{"HeaderSplit16", chunked(frame(0x81, "Hello", kKey, LengthForm::Bits16), 3), "",
                 "Hello", 0x81, ""},
        ReadCase{"TwoFramesInOneReceive", {kHello + kLongFrame}, "", "Hello", 0x81, kLongFrame},
        ReadCase{"PayloadOverReceivesThenNextFrame",
                 {kLongFrame.substr(0, 100), kLongFrame.substr(100, 100),
                  kLongFrame.substr(200) + kNextStart},
                 "",
                 kLong,
                 0x81,
                 kNextStart},
        ReadCase{"CarriedWholeFrameNeedsNoReceive", {}, kHello, "Hello", 0x81, ""},
        ReadCase{"CarriedPartOfHeader",
                 {kLongFrame.substr(3)},
                 kLongFrame.substr(0, 3),
                 kLong,
                 0x81,
                 ""},
        ReadCase{"FragmentsEachWithOwnKey",
                 {frame(0x01, "Hel", {1, 2, 3, 4}) + frame(0x80, "lo", {9, 8, 7, 6})},
                 "",
                 "Hello",
                 0x01,
                 ""},
        ReadCase{"FragmentsInSeparateReceives",
                 {frame(0x01, "Hel", {1, 2, 3, 4}), frame(0x00, "l", {5, 5, 5, 5}),
                  frame(0x80, "o", {9, 8, 7, 6})},
                 "",
                 "Hello",
                 0x01,
                 ""},
        ReadCase{"LeftoverOfFragmentsComesFromLastFrame",
                 {frame(0x01, "He") + frame(0x80, "llo") + kNextStart},
                 "",
                 "Hello",
                 0x01,
                 kNextStart}),
    board_test::CaseName());

struct EndCase {
    const char* name;
    std::string bytes;
    ws_connection_close status;
    ReadFault fault = ReadFault::kNone;
    // For kUnmasked, the second header byte, 0x05 in the unmasked case.
    uint8_t detail = 0;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class FrameReaderEnds : public testing::TestWithParam<EndCase> {};

TEST_P(FrameReaderEnds, WithStatusAndFaultForEverySplit) {
    const EndCase& c = GetParam();
    for (const size_t split : split_points(c.bytes.size())) {
        FreshMessage fresh;
        const Reading got = read_split(Encoding::kFrames, &fresh.m, c.bytes, split);
        ASSERT_EQ(got.last.event, ReadEvent::kEnd) << "split at " << split;
        EXPECT_EQ(got.last.status, c.status);
        EXPECT_EQ(got.last.fault, c.fault);
        EXPECT_EQ(got.last.detail, c.detail);
    }
}

// A close ends reading normally even when sent as an unfinished frame. Binary data is refused with
// CLOSE_TYPE when the record does not take it. Reserved bits, reserved opcodes and a continuation
// with nothing to continue give CLOSE_UNEXPECTED. Lengths over MAXMESSAGE are refused from the
// header alone, and across fragments too: 1 byte plus MAXMESSAGE is over. Unfinished control
// frames and those over 125 bytes give CLOSE_PROTOCOL.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameReaderEnds,
    testing::Values(
        EndCase{"CloseWithStatus", frame(0x88, "\x03\xe8"), CLOSE_NORMAL},
        EndCase{"EmptyClose", frame(0x88, ""), CLOSE_NORMAL},
        EndCase{"UnfinalClose", frame(0x08, "") + frame(0x80, ""), CLOSE_NORMAL},
        EndCase{"Binary", frame(0x82, "\x01\x02"), CLOSE_TYPE},
        EndCase{"BinaryFragments", frame(0x02, "a") + frame(0x80, "b"), CLOSE_TYPE},
        EndCase{"ReservedBit", frame(0xC1, "Hi"), CLOSE_UNEXPECTED},
        EndCase{"ReservedOpcode", frame(0x83, "Hi"), CLOSE_UNEXPECTED},
        EndCase{"ContinuationFirst", frame(0x80, "Hi"), CLOSE_UNEXPECTED},
        EndCase{"Unmasked", "\x81\x05Hello", CLOSE_PROTOCOL, ReadFault::kUnmasked, 0x05},
        EndCase{"AboveLimit", header64(0x81, MAXMESSAGE + 1), CLOSE_BIG, ReadFault::kTooBig},
        EndCase{"LargestDeclaredLength", header64(0x81, UINT64_MAX), CLOSE_BIG, ReadFault::kTooBig},
        EndCase{"FragmentsAboveLimit", frame(0x01, "a") + header64(0x80, MAXMESSAGE), CLOSE_BIG,
                ReadFault::kTooBig},
        EndCase{"PingWithoutFin", frame(0x09, "p") + frame(0x80, ""), CLOSE_PROTOCOL},
        EndCase{"PingOf126Bytes", frame(0x89, std::string(126, 'p')), CLOSE_PROTOCOL},
        EndCase{"PongOf126Bytes", frame(0x8A, std::string(126, 'p')), CLOSE_PROTOCOL}),
    board_test::CaseName());

// With --binary a binary message is read like a text, every byte value
// whole, fragmented or not; without it the same bytes end the connection
// (FrameReaderEnds).
TEST(FrameReader, BinaryMessagesAreReadWholeWhereTheRecordTakesThem) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const struct {
        const char* name;
        std::string bytes;
        uint8_t opcode;
    } cases[] = {
        {"one frame", frame(0x82, every_byte), 0x82},
        {"fragments", frame(0x02, every_byte.substr(0, 100)) + frame(0x80, every_byte.substr(100)),
         0x02},
    };
    for (const auto& c : cases) {
        for (const size_t split : split_points(c.bytes.size())) {
            FreshMessage fresh;
            // The record's binary flag is what lets opcode 0x82 through instead of ending the
            // connection with CLOSE_TYPE.
            fresh.m.binary = true;
            const Reading got = read_split(Encoding::kFrames, &fresh.m, c.bytes, split);
            ASSERT_EQ(got.last.event, ReadEvent::kMessage) << c.name << ", split at " << split;
            EXPECT_EQ(fresh.m.opcode, c.opcode) << c.name;
            // The text is built from len bytes because the payload holds every byte value, NUL
            // included.
            EXPECT_EQ(std::string(fresh.m.msg.get(), fresh.m.len), every_byte) << c.name;
        }
    }
}

// A message's text takes memory as its bytes arrive, not as its header
// announces them: a peer cannot pin the largest message's worth per
// connection with a header and one byte.
TEST(FrameReader, AnnouncedLengthAloneTakesNoMemory) {
    FreshMessage fresh;
    const std::string bytes = header64(0x81, MAXMESSAGE) + "x";
    // The header claims MAXMESSAGE bytes, but only one has come, so the reader asks for more.
    EXPECT_EQ(parseMessage(&fresh.m, bytes.data(), bytes.size()).event, ReadEvent::kNeedMore);
    ASSERT_NE(fresh.m.msg, nullptr);
    // The buffer holds well under a page, so it grows with the bytes received rather than with the
    // claim.
    EXPECT_LT(malloc_usable_size(fresh.m.msg.get()), 4096u);
}

TEST(FrameReader, ReadsMessageOfExactlyTheLimit) {
    FreshMessage fresh;
    const std::string text(MAXMESSAGE, 'm');
    const std::string bytes = frame(0x81, text);
    // 8192-byte pieces, the last of which ends exactly with the frame.
    for (const std::string& chunk : chunked(bytes, 8192)) {
        const ReadResult r = parseMessage(&fresh.m, chunk.data(), chunk.size());
        // Every piece is taken whole, since the frame ends with the final piece and nothing
        // follows it.
        EXPECT_EQ(r.consumed, chunk.size());
        // The loop stops at the first event other than kNeedMore, which must be the complete
        // message.
        if (r.event != ReadEvent::kNeedMore) {
            EXPECT_EQ(r.event, ReadEvent::kMessage);
            break;
        }
    }
    ASSERT_EQ(fresh.m.len, MAXMESSAGE);
    EXPECT_EQ(as_text(fresh.m.msg, fresh.m.len), text);
}

// Without a sink a text is only checked as it streams: it never takes memory,
// however long, and its end and close still count.
TEST(FrameReader, ADiscardingReaderKeepsNoText) {
    // Both encodings: RFC 6455 frames and the texts of hybi-00.
    for (const Encoding encoding : {Encoding::kFrames, Encoding::kTexts}) {
        FreshMessage fresh;
        fresh.m.discard = true;
        const std::string text(MAXMESSAGE, 'd');
        std::string bytes;
        if (encoding == Encoding::kFrames) {
            bytes = frame(0x81, text) + frame(0x88, "");
        } else {
            // A hybi-00 text opens with 0x00 and ends with 0xFF; this one is MAXMESSAGE-1 bytes
            // long. The single 0xFF after it is what the second read must take as the close.
            bytes = '\0' + text.substr(1) + '\xFF' + "\xFF";
        }
        // Split halfway, so the text streams over two reads and is still never kept.
        const Reading message = read_split(encoding, &fresh.m, bytes, bytes.size() / 2);
        EXPECT_EQ(message.last.event, ReadEvent::kMessage);
        // msg stays null: a discarding read allocates nothing for the text.
        EXPECT_EQ(fresh.m.msg, nullptr);
        FreshMessage next;
        next.m.discard = true;
        // Whatever the first read did not take: the close frame, or the lone 0xFF.
        const std::string rest = bytes.substr(message.taken);
        EXPECT_EQ(read_split(encoding, &next.m, rest, 0).last.status, CLOSE_NORMAL);
    }
}

// The texts of all clients draw on one budget: the one that would take it
// past its limit ends with 1009, and what a text held goes back with it.
TEST(FrameReader, TextsShareOneBudget) {
    // The budget's use counter starts at 0 against a limit of 8192 bytes.
    MessageBudget budget{{0}, 8192};
    FreshMessage first;
    FreshMessage second;
    // Both records charge the same budget, as texts of different clients would.
    first.m.budget = second.m.budget = &budget;
    const std::string half = frame(0x81, std::string(4000, 'a'));
    EXPECT_EQ(read_split(Encoding::kFrames, &first.m, half, 0).last.event, ReadEvent::kMessage);
    // 4000 + 6000 = 10000 is past 8192, so the second text ends with CLOSE_BIG and kOverBudget.
    const ReadResult over =
        read_split(Encoding::kFrames, &second.m, frame(0x81, std::string(6000, 'b')), 0).last;
    EXPECT_EQ(over.status, CLOSE_BIG);
    EXPECT_EQ(over.fault, ReadFault::kOverBudget);
    // Use equals what the first text holds (its room, which may exceed 4000), so the refused
    // text's charge was returned.
    EXPECT_EQ(budget.used.load(), first.m.room);
}

// One address's texts hold at most its share of the budget, however many
// connections it reads them on; another address's texts still find room.
TEST(FrameReader, AnAddressHoldsAtMostItsShareOfTheBudget) {
    // The third value is each address's share of the 16384-byte budget: 4096.
    MessageBudget budget{{0}, 16384, 4096};
    // One counter per address, shared by every connection from that address.
    const auto one_address = std::make_shared<std::atomic<uint64_t>>(0);
    const auto other_address = std::make_shared<std::atomic<uint64_t>>(0);
    FreshMessage first;
    FreshMessage second;
    FreshMessage other;
    first.m.budget = second.m.budget = other.m.budget = &budget;
    first.m.address_share = second.m.address_share = one_address;
    other.m.address_share = other_address;
    const std::string text = frame(0x81, std::string(3000, 't'));
    EXPECT_EQ(read_split(Encoding::kFrames, &first.m, text, 0).last.event, ReadEvent::kMessage);
    // 3000 + 3000 = 6000 is past the 4096 share, although the budget has room, so this ends with
    // kOverShare.
    const ReadResult over = read_split(Encoding::kFrames, &second.m, text, 0).last;
    EXPECT_EQ(over.status, CLOSE_BIG);
    EXPECT_EQ(over.fault, ReadFault::kOverShare);
    // The refused text's charge went back from both counters: only the first text's room remains
    // in each.
    EXPECT_EQ(one_address->load(), first.m.room);
    EXPECT_EQ(budget.used.load(), first.m.room);
    // The other address has its own counter, so the same 3000 bytes still fit.
    EXPECT_EQ(read_split(Encoding::kFrames, &other.m, text, 0).last.event, ReadEvent::kMessage);
}

// ------------------------------------------------------- the service thread

// How the thread ends a connection whose bytes stop or break the framing,
// and what it says on the console.
struct ThreadEndCase {
    const char* name;
    std::vector<std::string> chunks;
    ws_connection_close status;
    // What the thread prints to standard output while it reads.
    std::string console;
};

void PrintTo(const ThreadEndCase& c, std::ostream* os) { *os << c.name; }

class ServiceThreadEnds : public testing::TestWithParam<ThreadEndCase> {};

TEST_P(ServiceThreadEnds, WithStatusAndMessage) {
    const ThreadEndCase& c = GetParam();
    Peer peer(RFC6455);
    peer.send_chunks(c.chunks);
    // Ends the peer's side after the chunks, so the reader meets the stream's end where each case
    // stops.
    peer.finish();
    // Capture starts before the read because the thread prints while reading.
    CaptureStdout();
    const ws_connection_close status = read_message(peer);
    const std::string console = GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(console, c.console);
}

// A stream that ends before a frame or inside its header gives CLOSE_PROTOCOL and prints nothing.
// One that ends inside a payload gives CLOSE_POLICY and a message: eight bytes of kHello are the
// header, the key and two payload bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceThreadEnds,
    testing::Values(ThreadEndCase{"CloseWithStatus", {frame(0x88, "\x03\xe8")}, CLOSE_NORMAL, ""},
                    ThreadEndCase{"Unmasked",
                                  {"\x81\x05Hello"},
                                  CLOSE_PROTOCOL,
                                  "Message didn't have masked data, received: 0x5\n\n"},
                    ThreadEndCase{"PeerClosedBeforeFrame", {}, CLOSE_PROTOCOL, ""},
                    ThreadEndCase{
                        "PeerClosedInHeader", {kLongFrame.substr(0, 5)}, CLOSE_PROTOCOL, ""},
                    ThreadEndCase{"PeerClosedInPayload",
                                  {kHello.substr(0, 8)},
                                  CLOSE_POLICY,
                                  "Didn't receive anything from remaining part of message. 0\n\n"},
                    ThreadEndCase{"AboveLimit",
                                  {header64(0x81, MAXMESSAGE + 1)},
                                  CLOSE_BIG,
                                  "Message received was bigger than MAXMESSAGE."}),
    board_test::CaseName());

// A message may leave up to one receive (less its own last byte) for the
// next; the thread keeps it in the record and reads the next message from
// there before it receives again.
TEST(FrameReader, CarriesAFullReceiveIntoTheNextMessage) {
    Peer peer(RFC6455);
    // 8185 bytes need the 16-bit length form, so 2 + 2 + 4 header bytes make the frame exactly
    // 8193 bytes.
    const std::string first_text(8185, 'a');
    const std::string second_text(9000, 'b');
    const std::string first = frame(0x81, first_text);  // 8-byte header
    const std::string second = frame(0x81, second_text);
    ASSERT_EQ(first.size(), 8193u);
    // The first piece is one full receive of 8192 bytes. The second brings the first frame's last
    // byte together with 8191 bytes of the next frame, which must be kept for it.
    Writer writer(peer.peer, {first.substr(0, 8192), first.substr(8192) + second.substr(0, 8191),
                              second.substr(8191)});

    // CONTINUE: a message was read and the connection stays open.
    ASSERT_EQ(read_message(peer), CONTINUE);
    EXPECT_EQ(as_text(peer.client->message->msg, peer.client->message->len), first_text);
    // The 8191 bytes after the first message wait in the record's next buffer.
    ASSERT_EQ(peer.client->message->next.size(), 8191u);

    // The second message starts from the carried bytes before any new receive.
    ASSERT_EQ(read_message(peer), CONTINUE);
    EXPECT_EQ(as_text(peer.client->message->msg, peer.client->message->len), second_text);
    EXPECT_EQ(peer.client->message->next.size(), 0u);
}

TEST(FrameReader, LeftoverOfOneCallIsTheNextMessage) {
    Peer peer(RFC6455);
    // All three frames arrive in one send, so the second and third reads work from bytes left in
    // the record.
    peer.send_chunks({frame(0x81, "one") + frame(0x81, "two") + frame(0x88, "")});
    ASSERT_EQ(read_message(peer), CONTINUE);
    ASSERT_EQ(read_message(peer), CONTINUE);
    EXPECT_EQ(as_text(peer.client->message->msg, peer.client->message->len), "two");
    // The carried close frame ends the connection normally.
    EXPECT_EQ(read_message(peer), CLOSE_NORMAL);
}

// ------------------------------------------------------- ping and pong

// The pong goes out under the list lock, so the list must exist.
class WithClientList : public testing::Test {
protected:
    // Creates the client list that the pong path locks.
    void SetUp() override { websocket_init(); }
    void TearDown() override {
        // Frees the list and clears the global, so the next test's init starts from nothing.
        relay_test::list_free(websocket_list);
        websocket_list = nullptr;
    }
};

struct ControlCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string text;  // of the message read after (or around) them
    // The message's first frame's first byte, 0x01 when it was fragmented.
    uint8_t opcode;
    std::string replies;  // what the relay sent back
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

// An unmasked pong with a one-byte length, enough for any control payload of at most 125 bytes.
std::string pong(std::string_view payload) {
    return std::string{'\x8A', static_cast<char>(payload.size())} + std::string(payload);
}

// 125 bytes, the longest payload a control frame may carry.
const std::string kFullPing(125, 'p');

// Each ping is answered with its own payload, in order. Pongs are dropped. A ping or pong between
// fragments never becomes part of the text.
const ControlCase kControlCases[] = {
    {"PingIsAnsweredWithItsPayload",
     {frame(0x89, "are you there?") + kHello},
     "Hello",
     0x81,
     pong("are you there?")},
    {"EmptyPing", {frame(0x89, "") + kHello}, "Hello", 0x81, pong("")},
    {"LongestPingInPieces", chunked(frame(0x89, kFullPing) + kHello, 7), "Hello", 0x81,
     pong(kFullPing)},
    {"TwoPingsEachAnswered",
     {frame(0x89, "1"), frame(0x89, "2") + kHello},
     "Hello",
     0x81,
     pong("1") + pong("2")},
    {"PongIsDropped", {frame(0x8A, "unasked") + kHello}, "Hello", 0x81, ""},
    {"PingBetweenFragmentsIsNoPartOfText",
     {frame(0x01, "He") + frame(0x89, "ping") + frame(0x80, "llo")},
     "Hello",
     0x01,
     pong("ping")},
    {"PongBetweenFragmentsInSeparateReceives",
     {frame(0x01, "He"), frame(0x8A, "x"), frame(0x80, "llo")},
     "Hello",
     0x01,
     ""},
};

// Every case runs for each of the three framed versions.
class FrameReaderControl : public WithClientList,
                           public testing::WithParamInterface<std::tuple<ws_type, ControlCase>> {};

// Reads through the service path, so pongs really go out and pending() shows what the relay sent
// back.
TEST_P(FrameReaderControl, AnswersPingsAndDropsPongs) {
    const auto& [type, c] = GetParam();
    Peer peer(type);
    peer.send_chunks(c.chunks);
    ASSERT_EQ(read_message(peer), CONTINUE);
    const ws_message* m = peer.client->message.get();
    EXPECT_EQ(as_text(m->msg, m->len + 1), c.text + '\0');
    EXPECT_EQ(m->opcode, c.opcode);
    // Nothing remains carried: the controls and the message were all consumed.
    EXPECT_EQ(m->next.size(), 0u);
    EXPECT_EQ(peer.pending(), c.replies);
}

// The same cases through the bare reader: pongs are only requested, into got.pongs, and must come
// out alike for every split.
TEST_P(FrameReaderControl, AsksForPongsAlikeForEverySplit) {
    const auto& [type, c] = GetParam();
    std::string bytes;
    for (const std::string& chunk : c.chunks) bytes += chunk;
    for (const size_t split : split_points(bytes.size())) {
        FreshMessage fresh;
        // Each version's table entry names the encoding it is read with.
        const Reading got = read_split(versions::kTable[type].reads, &fresh.m, bytes, split);
        ASSERT_EQ(got.last.event, ReadEvent::kMessage) << "split at " << split;
        EXPECT_EQ(as_text(fresh.m.msg, fresh.m.len + 1), c.text + '\0');
        EXPECT_EQ(fresh.m.opcode, c.opcode);
        EXPECT_EQ(got.taken, bytes.size());
        EXPECT_EQ(got.pongs, c.replies) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameReaderControl,
                         testing::Combine(testing::Values(RFC6455, HYBI10, HYBI07),
                                          testing::ValuesIn(kControlCases)),
                         [](const auto& info) {
                             // Prefixes the version so each case name stays unique across
                             // versions.
                             const ws_type type = std::get<0>(info.param);
                             return std::string(type == RFC6455  ? "Rfc6455_"
                                                : type == HYBI10 ? "Hybi10_"
                                                                 : "Hybi07_") +
                                    std::get<1>(info.param).name;
                         });

// These end the connection with CLOSE_PROTOCOL, and even the 126-byte ping gets no pong.
TEST_F(WithClientList, ControlFramesThatAreFragmentedOrLongEndTheConnection) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"ping without FIN", frame(0x09, "p") + frame(0x80, "")},
        {"ping of 126 bytes", frame(0x89, std::string(126, 'p'))},
        {"pong of 126 bytes", frame(0x8A, std::string(126, 'p'))},
    };
    for (const auto& c : cases) {
        Peer peer(RFC6455);
        peer.send_chunks({c.bytes});
        EXPECT_EQ(read_message(peer), CLOSE_PROTOCOL) << c.what;
        EXPECT_EQ(peer.pending(), "") << c.what;
    }
}

// ------------------------------------------------------- receive budget

// Lowers the receive budget for one test.
class WithShortBudget : public WithClientList {
protected:
    void SetUp() override {
        WithClientList::SetUp();
        // 200 ms, far below the protocol peer's 5 s receive timeout.
        websocket_receive_budget = 200ms;
    }
    void TearDown() override {
        // Restores the default so later tests read with the usual budget.
        websocket_receive_budget = kReceiveBudget;
        WithClientList::TearDown();
    }
};

// Once a frame has begun, every receive of it must bring data within the
// budget; the protocol peer's 5 s receive timeout would end it otherwise.
TEST_F(WithShortBudget, AFrameThatStallsEndsTheConnection) {
    // The cases below cut off at different points. A stall in a frame header, or in a hybi-00
    // text, gives CLOSE_PROTOCOL. A stall in a payload, a ping or a later fragment gives
    // CLOSE_POLICY. The later fragment keeps its 2 header bytes, 4 key bytes and one payload byte.
    const std::string ping = frame(0x89, "ping");
    const struct {
        const char* what;
        std::string sent;
        ws_type type;
        ws_connection_close status;
    } cases[] = {
        {"in the header", kLongFrame.substr(0, 3), RFC6455, CLOSE_PROTOCOL},
        {"in the payload", kLongFrame.substr(0, 100), HYBI10, CLOSE_POLICY},
        {"in a ping", ping.substr(0, ping.size() - 1), HYBI07, CLOSE_POLICY},
        {"in a later fragment", frame(0x01, "a") + frame(0x80, "bcd").substr(0, 7), RFC6455,
         CLOSE_POLICY},
        {"in a hybi-00 text", std::string("\0stalled", 8), HYBI00, CLOSE_PROTOCOL},
    };
    for (const auto& c : cases) {
        Peer peer(c.type);
        peer.send_chunks({c.sent});
        // Keeps the thread's messages out of the test output; they are discarded unread.
        CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_message(peer), c.status) << c.what;
        GetCapturedStdout();
        // Under 4 s shows the end came from the 200 ms budget and not from the peer's timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s)
            << c.what << ": ended by the peer's timeout";
    }
}

// Between frames (also between the fragments of a message) a client may be
// silent for longer than the budget.
TEST_F(WithShortBudget, SilenceBetweenFramesIsNoStall) {
    Peer peer(RFC6455);
    // Each pause of 500 ms is longer than the budget and falls before a frame begins, so neither
    // may end the read.
    std::thread late([&] {
        std::this_thread::sleep_for(500ms);
        peer.send_chunks({frame(0x01, "He")});
        std::this_thread::sleep_for(500ms);
        peer.send_chunks({frame(0x80, "llo")});
    });
    const ws_connection_close status = read_message(peer);
    // Joined before the checks, so the sender never outlives the peer.
    late.join();
    ASSERT_EQ(status, CONTINUE);
    EXPECT_EQ(as_text(peer.client->message->msg, peer.client->message->len), "Hello");
}

// Clients whose version has no framing, and a missing client, are refused with CLOSE_PROTOCOL
// before anything is read.
TEST(FrameReader, RefusesClientsWithoutFraming) {
    Peer unparsed(UNKNOWN);
    EXPECT_EQ(read_message(unparsed), CLOSE_PROTOCOL);
    Peer plain_http(HTTP);
    EXPECT_EQ(read_message(plain_http), CLOSE_PROTOCOL);
    EXPECT_EQ(communicate(nullptr), CLOSE_PROTOCOL);
}

}  // namespace
