// The console's record: each line's text, what a client's bytes may and
// may not do to it, and the rate of one client's write lines.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/record.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using relay::record::Clock;
using relay::record::Who;

// An empty user is shown as "-"; an IPv6 address is shown without brackets, as "::1:8".
constexpr Who kAnn{"127.0.0.1", 40312, "ann"};
constexpr Who kNobody{"::1", 8, ""};

TEST(RecordLine, SaysWhoDidWhatAndShowsTheClientsBytesEscaped) {
    namespace r = relay::record;
    // 4 bytes of "ls\r\n" plus 57 of the forged line make the 61 bytes in its expected write line.
    const std::string forged = "ls\r\nClient 10.0.0.9:1 (root) joined: RFC 6455, no subprotocol";
    const struct {
        const char* what;
        std::string line;
        std::string expected;
    } cases[] = {
        {"a console client signed in", r::joined_line(kAnn, relay::RFC6455, relay::CONSOLE),
         "Client 127.0.0.1:40312 (ann) joined: RFC 6455, subprotocol board-console.1"},
        {"nobody signed in, the first design's chat",
         r::joined_line(kNobody, relay::HYBI10, relay::CHAT),
         "Client ::1:8 (-) joined: hybi-10, subprotocol chat"},
        {"no subprotocol", r::joined_line(kNobody, relay::HYBI00, relay::NONE),
         "Client ::1:8 (-) joined: hybi-00, no subprotocol"},
        {"a user name with a space and a quote",
         r::joined_line({"127.0.0.1", 1, "a b\"c"}, relay::HIXIE75, relay::ECHOS),
         "Client 127.0.0.1:1 (a\\x20b\\x22c) joined: hixie-75, subprotocol echo"},
        {"left after a close",
         r::left_line(kAnn, 12345ms, 4096, r::why_left(relay::CLOSE_NORMAL, false)),
         "Client 127.0.0.1:40312 (ann) left after 12.3 s: 4096 bytes sent to it; it closed the "
         "connection (1000)"},
        {"cut off", r::left_line(kNobody, 0ms, 0, r::why_left(relay::CLOSE_PROTOCOL, true)),
         "Client ::1:8 (-) left after 0.0 s: 0 bytes sent to it; the relay ended its stream"},
        {"gone", r::left_line(kNobody, 1s, 7, r::why_left(relay::CLOSE_PROTOCOL, false)),
         "Client ::1:8 (-) left after 1.0 s: 7 bytes sent to it; its connection ended"},
        {"a refused message", r::left_line(kNobody, 1s, 7, r::why_left(relay::CLOSE_POLICY, false)),
         "Client ::1:8 (-) left after 1.0 s: 7 bytes sent to it; closed with 1008: a message "
         "refused, or one that stopped coming"},
        {"a command", r::write_line(kAnn, "help\r"),
         "Client 127.0.0.1:40312 (ann) wrote 5 bytes to the device: \"help\\x0d\""},
        {"a forged line", r::write_line(kAnn, forged),
         "Client 127.0.0.1:40312 (ann) wrote 61 bytes to the device: \"ls\\x0d\\x0aClient "
         "10.0.0.9:1 (root) joined: RFC 6455, no subprotocol\""},
        {"terminal escapes, NUL, DEL, quote, backslash, UTF-8",
         r::write_line(kNobody, "\x1b[2J\0\x7f\"\\\xc3\xa9"s),
         "Client ::1:8 (-) wrote 10 bytes to the device: "
         "\"\\x1b[2J\\x00\\x7f\\x22\\x5c\\xc3\\xa9\""},
        {"nothing", r::write_line(kNobody, ""),
         "Client ::1:8 (-) wrote 0 bytes to the device: \"\""},
        {"exactly the bytes shown", r::write_line(kNobody, std::string(120, 'a')),
         "Client ::1:8 (-) wrote 120 bytes to the device: \"" + std::string(120, 'a') + "\""},
        {"one byte more is cut", r::write_line(kNobody, std::string(120, 'a') + "\nrm -rf"),
         "Client ::1:8 (-) wrote 127 bytes to the device, the first 120: \"" +
             std::string(120, 'a') + "\""},
        {"escaped bytes count as the client's one byte each",
         r::write_line(kNobody, std::string(121, '\x01')),
         "Client ::1:8 (-) wrote 121 bytes to the device, the first 120: \"" +
             [] {
                 // 120 copies of "\x01", 480 characters: the cut is at 120 of the client's bytes,
                 // not 120 characters of escaped text.
                 std::string escaped;
                 for (int i = 0; i < 120; ++i) escaped += "\\x01";
                 return escaped;
             }() +
             "\""},
        {"writes not shown", r::hidden_line(kAnn, 10),
         "Client 127.0.0.1:40312 (ann): 10 writes to the device not shown (at most 20 lines a "
         "second)"},
        {"a request done", r::request_line(kAnn, "break", std::nullopt),
         "Client 127.0.0.1:40312 (ann) asked for break: done"},
        {"a request refused",
         r::request_line(kNobody, "pulse", "the device has no modem lines (a pseudo-terminal?)"),
         "Client ::1:8 (-) asked for pulse: refused, the device has no modem lines (a "
         "pseudo-terminal?)"},
    };
    for (const auto& c : cases) {
        // Each line must match exactly and hold no CR or LF, whatever the client sent.
        EXPECT_EQ(c.line, c.expected) << c.what;
        // Whatever the client sent, the line is one line.
        EXPECT_EQ(c.line.find_first_of("\r\n"), std::string::npos) << c.what;
    }
}

// Times are offsets from a start; each write says whether its line shows
// and how many writes of an earlier second are told before it.
TEST(RecordWriteRate, TwentyLinesASecondThenTheCountOnTheNextSecondOrTheLeave) {
    // One instant of a case: `writes` calls at offset `at`, how many of them may show, and the
    // hidden count the first of them reports.
    struct Step {
        std::chrono::milliseconds at;
        int writes;            // this many at `at`
        int shown;             // of them, with a line
        uint64_t hidden_told;  // said before the first of them
    };
    // In the 500 ms case, the window opened at 500 ms still holds at 1400 ms, so both writes there
    // are hidden; the write at 1500 ms opens a new window and reports those 2. A window is thus a
    // second long and open at its end: 1000 ms after a start at 0 ms is already new.
    const struct {
        const char* what;
        std::vector<Step> steps;
        uint64_t told_at_leave;
    } cases[] = {
        {"a few", {{0ms, 3, 3, 0}}, 0},
        {"exactly the rate", {{0ms, 20, 20, 0}}, 0},
        {"a burst: the rest told when it leaves", {{0ms, 30, 20, 0}}, 10},
        {"a burst, then the next second's first write tells it",
         {{0ms, 25, 20, 0}, {1000ms, 1, 1, 5}},
         0},
        {"the window is a second from its first line, not a calendar second",
         {{500ms, 20, 20, 0}, {1400ms, 2, 0, 0}, {1500ms, 1, 1, 2}},
         0},
        {"told once: a quiet second after the telling says nothing more",
         {{0ms, 21, 20, 0}, {3000ms, 1, 1, 1}, {9000ms, 1, 1, 0}},
         0},
        {"hidden in two windows, each told with the next",
         {{0ms, 22, 20, 0}, {1000ms, 23, 20, 2}},
         3},
    };
    // Offsets are taken from a start 100 s after Clock's zero point, so no write happens at a
    // default-constructed time_point.
    const Clock::time_point start = Clock::time_point{} + 100s;
    for (const auto& c : cases) {
        relay::record::WriteRate rate;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            int shown = 0;
            uint64_t told = 0;
            for (int w = 0; w < s.writes; ++w) {
                const relay::record::WriteTurn turn = relay::record::write_turn(rate, start + s.at);
                shown += turn.show ? 1 : 0;
                // Only a step's first write may report an earlier window's hidden count; writes
                // after it in the same step must report 0.
                if (w == 0) {
                    told = turn.hidden_before;
                } else {
                    EXPECT_EQ(turn.hidden_before, 0u)
                        << c.what << ", step " << i << ", write " << w;
                }
            }
            EXPECT_EQ(shown, s.shown) << c.what << ", step " << i;
            EXPECT_EQ(told, s.hidden_told) << c.what << ", step " << i;
        }
        // hidden_at_leave reports the count not yet told, and telling it clears it: a second call
        // returns 0.
        EXPECT_EQ(relay::record::hidden_at_leave(rate), c.told_at_leave) << c.what;
        EXPECT_EQ(relay::record::hidden_at_leave(rate), 0u) << c.what << ": told twice";
    }
}

}  // namespace
