// The console protocol's pure parts: which subprotocol an offer gets, what a
// request text asks or why it is malformed, and each event's exact text.
#include "bridge/console_protocol.h"
#include "websocket/subprotocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

namespace cp = relay::console_protocol;

// One case of the subprotocol choice: the header's values fed in order, whether the connection's
// version has binary frames, and the name the response is expected to echo, empty when nothing is
// chosen.
struct OfferCase {
    std::vector<std::string_view> lines;  // the header's values, line by line
    // True stands for the framed versions named here; false for hybi-00 and hixie-75, which the
    // cases below show never get the console.
    bool binary_frames;                   // RFC 6455, hybi-10, hybi-07
    std::string_view echoed;
};

// The cases show the console name matched only as a whole comma-separated token, case-sensitive,
// trimmed of spaces and tabs, with empty tokens skipped and on any line. Once it is found it wins
// over chat and echo, whichever comes first. Chat and echo are still found as substrings.
TEST(Subprotocol, TheConsoleOnlyAsATokenAndChatAndEchoAsBefore) {
    const OfferCase cases[] = {
        {{"board-console.1"}, true, "board-console.1"},
        {{"chat, board-console.1"}, true, "board-console.1"},
        {{"board-console.1 ,echo"}, true, "board-console.1"},
        {{"\tboard-console.1\t"}, true, "board-console.1"},
        {{"x,,board-console.1,"}, true, "board-console.1"},
        {{"board-console.1", "chat"}, true, "board-console.1"},
        {{"chat", "board-console.1"}, true, "board-console.1"},
        {{"board-console.1x"}, true, ""},
        {{"board-console.10"}, true, ""},
        {{"Board-Console.1"}, true, ""},
        {{"board-console.1;v=2"}, true, ""},
        {{"board console.1"}, true, ""},
        {{"xboard-console.1, chat"}, true, "chat"},
        // The first design's choice, unchanged: a substring anywhere, chat
        // before echo, a later line that names one overriding an earlier.
        {{"chat"}, true, "chat"},
        {{"echo"}, true, "echo"},
        {{"echo, chat"}, true, "chat"},
        {{"mychatroom"}, true, "chat"},
        {{"superecho"}, true, "echo"},
        {{"chat", "echo"}, true, "echo"},
        {{"echo", "other"}, true, "echo"},
        {{"other"}, true, ""},
        {{""}, true, ""},
        // hybi-00 and hixie-75 have no binary frames: never the console.
        {{"board-console.1"}, false, ""},
        {{"chat, board-console.1"}, false, "chat"},
        {{"board-console.1", "echo"}, false, "echo"},
    };
    for (const OfferCase& c : cases) {
        // Each line is folded into the offer built from the lines before it, so line order counts:
        // with "chat" then "echo" the later line's echo is chosen.
        relay::subprotocol::Offer offer;
        std::string shown;
        for (std::string_view line : c.lines) {
            offer = relay::subprotocol::read_offer(line, offer);
            // Brackets each line for the failure message, e.g. "[chat][echo]", so empty lines and
            // surrounding whitespace show.
            shown += "[" + std::string(line) + "]";
        }
        // Without binary frames the console is never chosen and the offer falls back to chat or
        // echo, as the last three cases show.
        EXPECT_EQ(relay::subprotocol::name_of(relay::subprotocol::choose(offer, c.binary_frames)),
                  c.echoed)
            << shown << (c.binary_frames ? " framed" : " hybi-00");
    }
}

// A request as the tests compare it.
std::string described(const cp::Request& request) {
    // Renders an optional line state as "1", "0" or "-" when the request leaves it out, so "lines
    // dtr - rts 1" means dtr was not given.
    const auto flag = [](const std::optional<bool>& b) {
        return b ? (*b ? std::string("1") : std::string("0")) : std::string("-");
    };
    if (const auto* b = std::get_if<cp::Break>(&request)) {
        return "break " + std::to_string(b->length.count());
    }
    if (const auto* l = std::get_if<cp::SetLines>(&request)) {
        return "lines dtr " + flag(l->dtr) + " rts " + flag(l->rts);
    }
    // Take and Release carry no fields, so their word alone describes them.
    if (std::holds_alternative<cp::Take>(request)) return "take";
    if (std::holds_alternative<cp::Release>(request)) return "release";
    // Pulse is the only alternative left; std::get throws std::bad_variant_access if the request
    // holds any alternative not handled above.
    const auto& p = std::get<cp::Pulse>(request);
    return "pulse " + std::string(cp::name_of(p.line)) + " " + std::to_string(p.length.count());
}

struct RequestCase {
    std::string text;
    // Also serves as the expected do: its first word must be what do_of returns.
    std::string_view request;  // as described(), or empty for a malformed one
    // Checked only for a malformed case, and compared exactly.
    std::string why = "";
};

void check(const RequestCase& c) {
    // The parser takes a pointer and a size, so the bound it enforces is on this size and not on a
    // terminator.
    const cp::Parsed parsed = cp::parse_request(c.text.data(), c.text.size());
    if (c.request.empty()) {
        EXPECT_FALSE(parsed.request) << c.text;
        EXPECT_EQ(parsed.why, c.why) << c.text;
    } else {
        // ASSERT rather than EXPECT, so a failed parse never dereferences an empty request, and
        // the parser's reason is shown.
        ASSERT_TRUE(parsed.request) << c.text << ": " << parsed.why;
        EXPECT_EQ(described(*parsed.request), c.request) << c.text;
        // For "lines dtr 1 rts 0" the expected do is "lines". For "take", find gives npos, and
        // substr(0, npos) keeps the whole word.
        EXPECT_EQ(cp::do_of(*parsed.request), c.request.substr(0, c.request.find(' '))) << c.text;
        // Only the keyboard's requests stay with the relay.
        EXPECT_EQ(cp::for_device(*parsed.request).has_value(),
                  c.request != "take" && c.request != "release")
            << c.text;
    }
}

TEST(Request, EachWellFormedRequestIsRead) {
    const RequestCase cases[] = {
        {R"({"do":"break","ms":250})", "break 250"},
        {" \r\n{ \"ms\" : 1 ,\t\"do\" : \"break\" } \n", "break 1"},
        {R"({"do":"break","ms":2000})", "break 2000"},
        {R"({"do":"lines","dtr":true,"rts":false})", "lines dtr 1 rts 0"},
        {R"({"do":"lines","rts":true})", "lines dtr - rts 1"},
        {R"({"dtr":false,"do":"lines"})", "lines dtr 0 rts -"},
        {R"({"do":"pulse","line":"dtr","ms":100})", "pulse dtr 100"},
        {R"({"do":"pulse","line":"rts","ms":1})", "pulse rts 1"},
        {R"({"\u0064o":"pu\u006Cse","line":"rts","ms":7})", "pulse rts 7"},
        {R"({"do":"take"})", "take"},
        {" {\"do\" : \"release\"}\r\n", "release"},
    };
    for (const RequestCase& c : cases) check(c);
}

TEST(Request, AMalformedOneIsNamed) {
    // Every syntax fault gets this one text, followed by the byte offset where reading stopped.
    const std::string not_object = "not a flat JSON object of strings, numbers and booleans";
    // Offsets count from 0. In the unclosed case "250" ends at byte 21, so the ')' at 22 is where
    // ',' or '}' was due. The raw line feed at byte 8 is reported at 9. Nine fields are refused at
    // byte 54, just past the ninth value. In "unknown do", each byte outside printable ASCII shows
    // as '?': one for NUL and four for the emoji's UTF-8 bytes. A long value is cut to 32 bytes
    // plus "...". Duplicates and unknown fields are named, even an empty key. Any ms that is not
    // an integer from 1 to 2000 gives one text, whether fractional, exponent, quoted, overflowing
    // or missing.
    const RequestCase cases[] = {
        {"", "", not_object + " (at byte 0)"},
        {"[]", "", not_object + " (at byte 0)"},
        {"break 250", "", not_object + " (at byte 0)"},
        {R"({"do":"break","ms":250)", "", not_object + " (at byte 22)"},
        {R"({"do":"break","ms":250}x)", "", not_object + " (at byte 23)"},
        {R"({"do":"break","ms":250,})", "", not_object + " (at byte 23)"},
        {R"({"do":"break" "ms":250})", "", not_object + " (at byte 14)"},
        {R"({"do":"break","ms":{"a":1}})", "", not_object + " (at byte 19)"},
        {R"({"do":"break","ms":[1]})", "", not_object + " (at byte 19)"},
        {R"({"do":null})", "", not_object + " (at byte 6)"},
        {R"({"do":tru})", "", not_object + " (at byte 6)"},
        {R"({'do':'break'})", "", not_object + " (at byte 1)"},
        {R"({"do":"break","ms":0250})", "", not_object + " (at byte 20)"},
        {R"({"do":"break","ms":1.})", "", not_object + " (at byte 21)"},
        {R"({"do":"br\x"})", "", not_object + " (at byte 11)"},
        {R"({"do":"\ud800"})", "", not_object + " (at byte 13)"},
        {R"({"do":"\udc00"})", "", not_object + " (at byte 13)"},
        {R"({"do":"\u12g4"})", "", not_object + " (at byte 12)"},
        {"{\"do\":\"a\nb\"}", "", not_object + " (at byte 9)"},
        {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})", "",
         not_object + " (at byte 54)"},
        {"{}", "", "missing do"},
        {R"({"do":5})", "", "do must be a string"},
        {R"({"do":"reboot"})", "", "unknown do: reboot"},
        {R"({"do":"\u0000\ud83d\ude00\"x"})", "", "unknown do: ?????\"x"},
        {R"({"do":")" + std::string(40, 'z') + R"("})", "",
         "unknown do: " + std::string(32, 'z') + "..."},
        {R"({"do":"break","ms":1,"ms":2})", "", "duplicate field: ms"},
        {R"({"do":"break","do":"lines","dtr":true})", "", "duplicate field: do"},
        {R"({"do":"break","ms":1,"line":"dtr"})", "", "unknown field for break: line"},
        {R"({"do":"break","ms":1,"":1})", "", "unknown field for break: "},
        {R"({"do":"break"})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":5000})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":0})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":-1})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":2.5})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":1e2})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":"250"})", "", "ms must be 1-2000"},
        {R"({"do":"break","ms":99999999999999999999999})", "", "ms must be 1-2000"},
        {R"({"do":"lines"})", "", "lines needs dtr or rts"},
        {R"({"do":"lines","dtr":1})", "", "dtr must be true or false"},
        {R"({"do":"lines","dtr":true,"rts":"on"})", "", "rts must be true or false"},
        {R"({"do":"pulse","line":"cts","ms":5})", "", "line must be \"dtr\" or \"rts\""},
        {R"({"do":"pulse","line":true,"ms":5})", "", "line must be \"dtr\" or \"rts\""},
        {R"({"do":"pulse","ms":5})", "", "line must be \"dtr\" or \"rts\""},
        {R"({"do":"pulse","line":"dtr"})", "", "ms must be 1-2000"},
        {R"({"do":"take","ms":5})", "", "unknown field for take: ms"},
        {R"({"do":"release","user":"ann"})", "", "unknown field for release: user"},
        {R"({"do":"Take"})", "", "unknown do: Take"},
    };
    for (const RequestCase& c : cases) check(c);
}

// The bound is kRequestMax bytes of text, whitespace included, whatever the text holds.
TEST(Request, TheSizeBoundIsOneKiB) {
    const std::string request = R"({"do":"break","ms":250})";
    // Pads the valid request with trailing spaces to exactly kRequestMax bytes, which the parser
    // accepts as whitespace.
    const std::string padded = request + std::string(cp::kRequestMax - request.size(), ' ');
    check({padded, "break 250"});
    // One byte more is refused with the size reason rather than any parse result.
    check({padded + " ", "", "request over 1024 bytes"});
}

TEST(Event, EachHasItsExactText) {
    const struct {
        std::string text;
        // string_view is enough for the expected text, since every case's literal outlives the
        // loop.
        std::string_view expected;
    } cases[] = {
        {cp::hello_event(true, false),
         R"({"event":"hello","protocol":"board-console.1","write":true,"writers":"all"})"},
        {cp::hello_event(false, true),
         R"({"event":"hello","protocol":"board-console.1","write":false,"writers":"one"})"},
        {cp::writer_event(cp::Holder{"alice", "192.0.2.7:51234"}, true),
         R"({"event":"writer","holder":{"user":"alice","address":"192.0.2.7:51234"},"you":true})"},
        {cp::writer_event(cp::Holder{std::nullopt, "[2001:db8::1]:80"}, false),
         R"({"event":"writer","holder":{"user":null,"address":"[2001:db8::1]:80"},"you":false})"},
        {cp::writer_event(std::nullopt, false), R"({"event":"writer","holder":null,"you":false})"},
        {cp::writer_event(cp::Holder{"a\"b", "x"}, false),
         R"({"event":"writer","holder":{"user":"a\"b","address":"x"},"you":false})"},
        {cp::done_event(cp::Take{}), R"({"event":"answer","do":"take","ok":true})"},
        {cp::refused_event(cp::kWriteDo, cp::kHeld, cp::Holder{"alice", "192.0.2.7:51234"}),
         R"({"event":"answer","do":"write","ok":false,)"
         R"("why":"another client holds the keyboard: take it once it is released or idle",)"
         R"("holder":{"user":"alice","address":"192.0.2.7:51234"}})"},
        {cp::refused_event(cp::Release{}, cp::kEveryoneWrites),
         R"({"event":"answer","do":"release","ok":false,)"
         R"x("why":"every client may write here (--writers all)"})x"},
        {cp::port_event(cp::PortState::kOpen), R"({"event":"port","state":"open"})"},
        {cp::port_event(cp::PortState::kClosed), R"({"event":"port","state":"closed"})"},
        {cp::port_event(cp::PortState::kGone), R"({"event":"port","state":"gone"})"},
        {cp::port_event(cp::PortState::kBack), R"({"event":"port","state":"back"})"},
        {cp::history_event(42), R"({"event":"history","bytes":42})"},
        {cp::history_event(0), R"({"event":"history","bytes":0})"},
        {cp::live_event(), R"({"event":"live"})"},
        {cp::done_event(cp::Break{std::chrono::milliseconds(250)}),
         R"({"event":"answer","do":"break","ok":true})"},
        {cp::done_event(cp::SetLines{true, false}),
         R"({"event":"answer","do":"lines","ok":true,"dtr":true,"rts":false})"},
        {cp::done_event(cp::SetLines{std::nullopt, true}),
         R"({"event":"answer","do":"lines","ok":true,"rts":true})"},
        {cp::done_event(cp::Pulse{cp::ModemLine::kDtr, std::chrono::milliseconds(100)}),
         R"({"event":"answer","do":"pulse","ok":true})"},
        {cp::refused_event(cp::Pulse{cp::ModemLine::kRts, std::chrono::milliseconds(1)},
                           cp::kNoWrites),
         R"({"event":"answer","do":"pulse","ok":false,)"
         R"x("why":"this relay does not accept writes (start it with -w)"})x"},
        {cp::error_event("ms must be 1-2000"), R"({"event":"error","why":"ms must be 1-2000"})"},
        {cp::error_event("a\"b\\c\n\x7f\xc3\xa9"),
         "{\"event\":\"error\",\"why\":\"a\\\"b\\\\c\\u000a\\u007f\xc3\xa9\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
