// The serial side on a pseudo-terminal: the test writes into the master as
// the device would, the code under test reads the slave.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "serial/ttyport.h"
#include "serial/utf8.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The rules of the first design: a half-second pause or the size cut.
const PacketRules kPauseOnly{};
// A gap short enough for the tests to wait on it many times.
constexpr PacketRules kShortGap{std::chrono::milliseconds(50), false, false};

// A pseudo-terminal pair whose slave side has been opened with ttyport_open.
class PtyTest : public ::testing::Test {
protected:
    // Opens a new master, grants and unlocks it so its slave can be opened, then opens the slave
    // through ttyport_open at 115200. A failed assertion here ends SetUp with slave_ still -1, and
    // TearDown checks for that before closing.
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // ptsname gives the slave's path in its own buffer, so the path is copied at once; the
        // RS-485 test opens the same path a second time.
        slave_path_ = ptsname(master_);
        LineSettings line;
        line.rate = 115200;
        const base::Result<OpenPort> opened = ttyport_open(slave_path_.c_str(), line);
        // The failure's words go into the log so that a failed open shows its reason.
        ASSERT_TRUE(opened.ok()) << opened.failure().words;
        // The rate reported back is the one the line was set to, and it must match the one
        // requested.
        EXPECT_EQ(opened->rate, 115200u);
        slave_ = opened->fd;
    }
    // Each side is closed only while its descriptor is still open; the hang-up test closes the
    // master itself and sets it to -1 so it is not closed twice.
    void TearDown() override {
        if (slave_ >= 0) ttyport_close(slave_);
        if (master_ >= 0) close(master_);
    }

    // The master is where the device's bytes enter. A single write must take every byte, because
    // the tests count on a whole burst reaching the slave together.
    void device_writes(const std::string& bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads packets until they hold `bytes` bytes: each read waits for one.
    std::vector<std::string> relay_packets_of(size_t bytes, const PacketRules& rules = kShortGap) {
        // A read of zero or less ends the loop with a recorded failure, so a test that expects
        // more bytes than arrive cannot spin forever; the packets read so far are still returned
        // for the comparison.
        std::vector<std::string> packets;
        size_t got = 0;
        while (got < bytes) {
            // The last argument asks the read to wait for a packet. packet_ is the same buffer in
            // every call, so bytes kept back from one packet stay in it for the next.
            const int rd = ttyport_read_relay_packet(slave_, rules, &packet_, true);
            if (rd <= 0) {
                ADD_FAILURE() << "read " << rd << " after " << got << " bytes";
                break;
            }
            // Only the first rd bytes of packet_.text belong to this packet.
            packets.emplace_back(packet_.text, static_cast<size_t>(rd));
            got += static_cast<size_t>(rd);
        }
        return packets;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    // Zero-initialised so the first read starts with nothing pending; as a fixture member its
    // state carries across reads within one test.
    ttyport_packet_t packet_{};
};

// Checks standard termios raw mode: every byte passes unchanged in both directions, and a read
// returns at once rather than blocking.
TEST_F(PtyTest, OpenLeavesTheLineRaw8N1AtTheRateWithReadsThatNeverWait) {
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // PARENB clear means no parity, CSTOPB clear means one stop bit, and CRTSCTS clear means no
    // hardware flow control, which together with CS8 is 8N1.
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // No input translation: CR and LF stay as sent, breaks and parity errors are not marked, the
    // eighth bit is kept, and XON/XOFF flow control is off.
    EXPECT_EQ(
        t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF), 0u);
    // Non-canonical input with no echo and no signal characters, so each byte reaches the reader
    // at once instead of waiting for a line.
    EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // VMIN and VTIME of 0 make read return immediately with whatever is there, possibly nothing,
    // so any waiting for a gap is left to the caller.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// The open must hand its message and errno back to the caller and print nothing itself; stdout is
// captured around each call to prove that.
TEST(TtyportOpen, SaysWhyAPortCannotBeUsedWithoutPrintingAnything) {
    const struct {
        const char* path;
        const char* words;  // the line, then its cause with the path
        int error;
    } cases[] = {
        {"/nonexistent/tty",
         "TTY serial port not found!\n/nonexistent/tty: No such file or directory; check the "
         "path, and that the adapter is plugged in",
         ENOENT},
        {"/dev/null",
         "TTY serial port is not a terminal!\n/dev/null: Inappropriate ioctl for device; give "
         "the path of a serial device, such as /dev/ttyUSB0",
         ENOTTY},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        // Default line settings are enough here, since both paths fail before any setting is
        // applied to the line.
        const base::Result<OpenPort> opened = ttyport_open(c.path, LineSettings{});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.path;
        ASSERT_FALSE(opened.ok()) << c.path;
        EXPECT_EQ(opened.failure().words, c.words) << c.path;
        // The error number is kept apart from the words, so callers can test it without parsing
        // text.
        EXPECT_EQ(opened.failure().error, c.error) << c.path;
    }
}

// A pseudo-terminal has no RS-485 mode, so asking for it must fail the open rather than be
// silently ignored.
TEST_F(PtyTest, RS485OnADriverWithoutItFailsTheOpen) {
    LineSettings line;
    line.rs485 = true;
    const base::Result<OpenPort> opened = ttyport_open(slave_path_.c_str(), line);
    ASSERT_FALSE(opened.ok());
    // Only the prefix is fixed; what follows carries the system's error text, which differs
    // between platforms.
    EXPECT_TRUE(
        opened.failure().words.starts_with("TTY serial port has no RS-485 mode (--rs485): "))
        << opened.failure().words;
    EXPECT_NE(opened.failure().error, 0);  // ENOTTY from Linux, another from an emulator
}

// Both rule sets are tried in turn on the same port. The single byte must come back alone, and
// only after about the gap has passed.
TEST_F(PtyTest, BytesThenSilenceForTheGapEndAPacket) {
    for (const PacketRules& rules : {kPauseOnly, kShortGap}) {
        device_writes("x");
        // With the short gap of 50 ms the check below allows 40 ms (4/5 of it), which leaves room
        // for timer rounding while still telling a real wait from an instant return.
        const auto start = Clock::now();
        EXPECT_EQ(relay_packets_of(1, rules), std::vector<std::string>{"x"});
        // The gap itself, not an instant return.
        EXPECT_GE(Clock::now() - start, rules.gap * 4 / 5);
    }
}

// A second burst is written from another thread after a pause. At 5 ms it lands inside the 20 ms
// gap and joins "abc"; at 200 ms the gap ends first, so "abc" goes out alone.
TEST_F(PtyTest, BurstsCloserThanTheGapJoinAndFartherOnesDoNot) {
    // 20 ms is below the terminal's own timer of tenths of a second.
    const PacketRules rules{std::chrono::milliseconds(20), false, false};
    for (const auto& [pause, packets] :
         {std::pair{5ms, std::vector<std::string>{"abcdef"}},
          std::pair{200ms, std::vector<std::string>{"abc", "def"}}}) {
        device_writes("abc");
        // The writer runs while this thread is inside the read, so the read can see the second
        // burst arrive partway through its wait.
        std::thread later([this, pause] {
            std::this_thread::sleep_for(pause);
            device_writes("def");
        });
        // At most 50 reads, about one second at 20 ms each, stop the loop if the second burst
        // never arrives. A read that returns zero or less adds neither a packet nor bytes.
        std::vector<std::string> got;
        size_t bytes = 0;
        // Each read waits 20 ms at most: the second burst comes within these.
        for (int reads = 0; reads < 50 && bytes < 6; ++reads) {
            const int rd = ttyport_read_relay_packet(slave_, rules, &packet_, true);
            if (rd > 0) got.emplace_back(packet_.text, static_cast<size_t>(rd));
            bytes += static_cast<size_t>(std::max(rd, 0));
        }
        // Joined before the comparison, so the next case never starts while a write from this one
        // is still pending.
        later.join();
        EXPECT_EQ(got, packets) << pause.count() << " ms apart";
    }
}

// With line rules and no waiting, only packets already ended by a line feed are handed out, and
// then the read returns zero or less. The unfinished "thr" stays pending and later joins "ee\n" to
// form "three\n".
TEST_F(PtyTest, WithoutWaitingOnlyWholePacketsAreHandedOutAndTheRestIsKept) {
    const PacketRules lines{kDefaultGap, true, false};
    device_writes("one\ntwo\nthr");
    // Without this pause the non-waiting reads could see only part of the eleven bytes.
    std::this_thread::sleep_for(50ms);  // all of it has reached the terminal
    // The loop runs until a read hands out nothing, which with no waiting means no whole line is
    // left.
    std::vector<std::string> whole;
    for (int rd; (rd = ttyport_read_relay_packet(slave_, lines, &packet_, false)) > 0;)
        whole.emplace_back(packet_.text, static_cast<size_t>(rd));
    EXPECT_EQ(whole, (std::vector<std::string>{"one\n", "two\n"}));
    device_writes("ee\n");
    // Six bytes are awaited: the three kept from before plus the three just written.
    EXPECT_EQ(relay_packets_of(6, lines), std::vector<std::string>{"three\n"});
}

// 2500 bytes with no pause and no line rule come out as two full packets of 1024 bytes and a last
// one of 452 (2500 − 2·1024), and together they match the input byte for byte.
TEST_F(PtyTest, AStreamWithoutPausesIsCutAtTheBufferSize) {
    std::string stream;
    // The letters cycle from a to z, so the stream is plain ASCII and no cut can fall inside a
    // multibyte character.
    for (int i = 0; i < 2500; ++i) stream += static_cast<char>('a' + i % 26);
    device_writes(stream);
    const std::vector<std::string> packets = relay_packets_of(stream.size());
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& p : packets) {
        sizes.push_back(p.size());
        joined += p;
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(joined, stream);
}

// A handler that does nothing. Installing it, instead of leaving the default action, lets SIGUSR1
// interrupt a blocking call without ending the process.
extern "C" void ignore_signal(int) {}

TEST_F(PtyTest, AReadFailureAfterSomeBytesDropsThemAndReportsTheFailure) {
    // A signal without SA_RESTART makes the wait for more bytes fail.
    struct sigaction sa {};
    // sa is value-initialised, so sa_flags is zero and the handler's mask is empty.
    sa.sa_handler = ignore_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    device_writes("partial");
    // The signal has to reach the thread blocked in the read, so that thread's id is taken before
    // the helper starts.
    const pthread_t reader = pthread_self();
    std::thread interrupter([reader] {
        // At 200 ms "partial" has already been read, but the default pause has not yet passed, so
        // the failure comes while bytes are pending.
        std::this_thread::sleep_for(200ms);
        pthread_kill(reader, SIGUSR1);
    });
    const int rd = ttyport_read_relay_packet(slave_, kPauseOnly, &packet_, true);
    interrupter.join();
    EXPECT_LT(rd, 0);
    // The bytes read before the failure are dropped rather than kept for the next read, so the
    // buffer's pending count is back to zero.
    EXPECT_EQ(packet_.have, 0);
}

TEST_F(PtyTest, AHungUpLineIsAReadFailureNotSilence) {
    // After a hang-up every read returns at once; taken for silence, the
    // serial reader would read again without end at full speed.
    close(master_);
    // Set to -1 so TearDown does not close the master a second time.
    master_ = -1;
    EXPECT_LT(ttyport_read_relay_packet(slave_, kPauseOnly, &packet_, true), 0);
}

// ------------------------------------------------------ where packets end

TEST(PacketLength, EndsAPacketAtALineFeedAtTheSizeCutOrAfterTheGap) {
    // packet_length is tested directly, without a terminal. Given the pending bytes, the rules and
    // whether the gap has passed, it returns how many bytes form a packet now, or 0 for none yet.
    const PacketRules pause{};
    const PacketRules lines{kDefaultGap, true, false};
    const PacketRules binary{kDefaultGap, false, true};
    // full fills the buffer exactly. cut_character puts a two-byte lead in the last place, so text
    // rules keep that byte back and give one less than the limit, while binary rules cut at the
    // limit itself.
    const std::string full(TTYPORT_PACKET_MAX, 'x');
    const std::string cut_character = std::string(TTYPORT_PACKET_MAX - 1, 'x') + "\xC2";
    const struct {
        const char* name;
        std::string pending;
        PacketRules rules;
        bool gap_passed;
        size_t length;
    } cases[] = {
        {"nothing yet", "", pause, false, 0},
        {"nothing at the gap", "", pause, true, 0},
        {"a pause ends what came", "abc", pause, true, 3},
        {"no pause yet", "abc", pause, false, 0},
        {"a line feed alone ends nothing by default", "ab\ncd", pause, false, 0},
        {"the first line whole, its feed kept", "ab\ncd\n", lines, false, 3},
        {"an empty line", "\nab", lines, false, 1},
        {"a line without its feed waits", "abc", lines, false, 0},
        {"and goes at the gap", "abc", lines, true, 3},
        {"carriage returns stay in the line", "ab\r\ncd", lines, false, 4},
        {"the size cut", full, pause, false, full.size()},
        {"the size cut of a line without a feed", full, lines, false, full.size()},
        {"a feed in a full buffer cuts before the size", "a\n" + full.substr(2), lines, false, 2},
        {"text keeps a cut character for the next packet", cut_character, pause, false,
         cut_character.size() - 1},
        {"binary cuts at the size exactly", cut_character, binary, false, cut_character.size()},
        {"at the gap a cut character goes as it is", "ab\xC2", pause, true, 3},
    };
    // Each failure prints its case name, so the wrong row can be found at once.
    for (const auto& c : cases)
        EXPECT_EQ(packet_length(c.pending, c.rules, c.gap_passed), c.length) << c.name;
}

// ------------------------------------------------- UTF-8 at a packet cut

struct TailCase {
    const char* name;
    std::string bytes;
    // How many trailing bytes should be held back: 0 when the end is complete, or when it can
    // never become a valid character.
    size_t hold;
};

// Only a tail that further bytes could complete is held. Bytes already invalid, such as an
// overlong lead, a surrogate start or a lead above U+10FFFF, give a hold of 0, so they go out at
// once.
TEST(Utf8IncompleteTail, HoldsOnlyTheStartOfACharacterThatCanStillComplete) {
    const TailCase cases[] = {
        {"empty", "", 0},
        {"ascii", "abc", 0},
        {"complete two-byte", "a\xC2\xB0", 0},
        {"complete three-byte", "\xE2\x82\xAC", 0},
        {"complete four-byte", "\xF0\x9F\x98\x80", 0},
        {"lead of two", "a\xC2", 1},
        {"lead of three", "a\xE2", 1},
        {"three missing one", "a\xE2\x82", 2},
        {"lead of four", "ab\xF0", 1},
        {"four missing two", "a\xF0\x9F", 2},
        {"four missing one", "a\xF0\x9F\x98", 3},
        {"buffer is only the start", "\xF0\x9F\x98", 3},
        {"stray continuation", "ab\x80", 0},
        {"too many continuations", "\x80\x80\x80", 0},
        {"overlong lead C0", "a\xC0", 0},
        {"overlong lead C1", "a\xC1", 0},
        {"never-used byte F5", "a\xF5", 0},
        {"never-used byte FF", "a\xFF", 0},
        {"overlong three-byte", "a\xE0\x80", 0},
        {"surrogate", "a\xED\xA0", 0},
        {"beyond U+10FFFF", "a\xF4\x90", 0},
        {"overlong four-byte", "a\xF0\x80", 0},
        {"highest valid start", "a\xF4\x8F\xBF", 3},
        {"lowest valid three start", "a\xE0\xA0", 2},
    };
    for (const auto& c : cases) {
        // The pointer and size are passed separately, so strings holding NUL or high bytes are
        // measured whole.
        EXPECT_EQ(relay::utf8_incomplete_tail(c.bytes.data(), c.bytes.size()), c.hold) << c.name;
    }
}

// Index of a byte string of 1 to 3 bytes in a table of all such strings.
size_t short_string_index(const unsigned char* b, size_t n) {
    // Packs the bytes big-endian and puts the length minus one from bit 24 up, so strings of
    // different lengths never share an index: "\xC2" gives 0xC2, and "\xE2\x82" gives (1 << 24) |
    // 0xE282.
    size_t packed = 0;
    for (size_t i = 0; i < n; ++i) packed = packed << 8 | b[i];
    return (n - 1) << 24 | packed;
}

// Independent reference: every proper prefix of every encoded scalar value.
std::vector<bool> proper_prefixes_of_valid_characters() {
    // Three blocks of 2^24 flags, one block for each length from 1 to 3, about 50 million entries
    // in total.
    std::vector<bool> prefix(size_t{3} << 24);
    // Starts at 0x80 because ASCII is a single byte and has no proper prefix.
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
        // Surrogates are skipped, so their prefixes, such as ED A0, stay unmarked.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        unsigned char b[4];
        size_t n;
        // The encoded length depends on the range: below 0x800 two bytes, below 0x10000 three,
        // otherwise four. For 0xB0 the lead is 0xC0 | (0xB0 >> 6) = 0xC2.
        if (cp < 0x800) {
            b[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
            n = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
            b[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
            n = 3;
        } else {
            b[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
            b[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
            n = 4;
        }
        // Only prefixes shorter than the full encoding are marked, since a complete character
        // needs no hold.
        for (size_t len = 1; len < n; ++len) prefix[short_string_index(b, len)] = true;
    }
    return prefix;
}

TEST(Utf8IncompleteTail, AgreesWithTheEncoderOnEveryInputOfUpToThreeBytes) {
    // The function looks at no more than the last three bytes, so inputs of
    // up to three bytes cover everything it can decide.
    const std::vector<bool> prefix = proper_prefixes_of_valid_characters();
    // Reporting stops after five mismatches, so one fault cannot flood the log across up to 16
    // million inputs.
    size_t mismatches = 0;
    for (size_t len = 1; len <= 3; ++len) {
        // 256, 65536 and 16777216 inputs for lengths 1, 2 and 3.
        const uint32_t combos = 1u << (8 * len);
        for (uint32_t v = 0; v < combos && mismatches < 5; ++v) {
            unsigned char b[3];
            for (size_t i = 0; i < len; ++i)
                b[i] = static_cast<unsigned char>(v >> (8 * (len - 1 - i)));
            size_t expected = 0;
            // The expected hold is the longest suffix that is a proper prefix, since h counts
            // upward and later matches overwrite earlier ones. For E2 82, "82" alone is not a
            // prefix but "E2 82" is, which gives 2.
            for (size_t h = 1; h <= len; ++h) {
                if (prefix[short_string_index(b + len - h, h)]) expected = h;
            }
            const size_t got = relay::utf8_incomplete_tail(reinterpret_cast<const char*>(b), len);
            if (got != expected) {
                ++mismatches;
                ADD_FAILURE() << "input of " << len << " bytes 0x" << std::hex << v << ": held "
                              << got << ", expected " << expected;
            }
        }
    }
}

struct CutCase {
    const char* name;
    std::string device_sends;
    std::vector<std::string> packets;
};

// Each device write runs past the 1024-byte cut. When a multibyte character straddles the cut, its
// start moves to the next packet, so neither packet holds part of a character.
TEST_F(PtyTest, APacketCutBySizeHandsAnIncompleteCharacterToTheNextPacket) {
    const std::string a1023(1023, 'a');
    const std::string a1022(1022, 'a');
    // After 1023 'a' a two-byte lead sits in the last place, so the first packet is 1023 bytes.
    // After 1022 'a' the whole character fills places 1023 and 1024 and stays. 0xFF can start no
    // character, so it stays in the first packet.
    const CutCase cases[] = {
        {"ascii is cut exactly",
         std::string(1030, 'x'),
         {std::string(1024, 'x'), std::string(6, 'x')}},
        {"two-byte character across the cut",
         a1023 + "\xC2\xB0"
                 "b",
         {a1023,
          "\xC2\xB0"
          "b"}},
        {"three-byte character across the cut", a1022 + "\xE2\x82\xAC", {a1022, "\xE2\x82\xAC"}},
        {"held bytes alone before a pause", a1023 + "\xC2", {a1023, "\xC2"}},
        {"not UTF-8 goes out unchanged",
         a1023 + "\xFF"
                 "b",
         {a1023 + "\xFF", "b"}},
        {"character ending at the cut stays",
         a1022 + "\xC2\xB0"
                 "c",
         {a1022 + "\xC2\xB0", "c"}},
    };
    for (const auto& c : cases) {
        // The cases share one port in order. Each case reads exactly the bytes it wrote, ending at
        // the short gap, so nothing is left pending for the next case.
        device_writes(c.device_sends);
        EXPECT_EQ(relay_packets_of(c.device_sends.size()), c.packets) << c.name;
    }
}

TEST_F(PtyTest, PacketsAfterAHeldCharacterStayWithinTheLimit) {
    // 1023 + 2 + 2000 = 3025 bytes. The held two-byte character starts the second packet, and that
    // packet must still be cut at the limit, not at the limit plus the held bytes.
    std::string stream = std::string(1023, 'a') + "\xC2\xB0" + std::string(2000, 'b');
    device_writes(stream);
    std::string joined;
    for (const auto& p : relay_packets_of(stream.size())) {
        EXPECT_LE(p.size(), static_cast<size_t>(TTYPORT_PACKET_MAX));
        joined += p;
    }
    EXPECT_EQ(joined, stream);
}

}  // namespace
