// One writer at a time (--writers one) and users whose line of the password
// file changes while they are connected, against the built relay: console
// clients take and release the keyboard, the holder idles or leaves, and
// everyone else's bytes and requests are refused without reaching the
// device.
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "relay_process.h"
#include "server_cases.h"

namespace {

using namespace relay_process;
using board_test::kAnn;
using board_test::kAnnsHash;
using relay_test::client_binary_frame;
using relay_test::client_text_frame;

constexpr std::string_view kConsoleOffer = "Sec-WebSocket-Protocol: board-console.1\r\n";
// The close frame's payload of the policy status, 1008.
const std::string kPolicyClose("\x03\xf0", 2);

// A client upgraded with `lines` (the console offer, credentials), from
// `from` (any 127.x.y.z).
WsClient upgraded_client(const std::string& lines, const char* from) {
    return joined_with(request_from(Version::Rfc6455, kPort, "", lines), from);
}

WsClient console_client(const char* from, const std::string& credentials = "") {
    return upgraded_client(std::string(kConsoleOffer) + credentials, from);
}

// The client's address as the relay names it.
std::string address_of(const WsClient& c) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
}

// The next event (a text message), past any device bytes and the port's
// events (the port opens for the first client, whenever the serial reader
// gets to it); "<close>" with its payload, or "<none>" when nothing came in
// time.
std::string next_event(WsClient& c, milliseconds limit = kEventLimit) {
    for (;;) {
        const std::optional<Frame> f = c.next_frame(limit);
        if (!f) return "<none>";
        if (f->close) return "<close>" + f->text;
        if (!f->binary && !f->text.starts_with(R"({"event":"port")")) return f->text;
    }
}

// The next `n` events in any order (the answer to a take and the writer
// event it causes come each in its own way), sorted.
std::vector<std::string> next_events(WsClient& c, size_t n) {
    std::vector<std::string> got;
    for (size_t i = 0; i < n; ++i) got.push_back(next_event(c));
    std::sort(got.begin(), got.end());
    return got;
}

std::vector<std::string> sorted(std::vector<std::string> events) {
    std::sort(events.begin(), events.end());
    return events;
}

std::string writer(const std::string& holder_user, const WsClient* holder, bool you) {
    if (holder == nullptr) return R"({"event":"writer","holder":null,"you":false})";
    return R"({"event":"writer","holder":{"user":)" + holder_user + R"(,"address":")" +
           address_of(*holder) + R"("},"you":)" + (you ? "true" : "false") + "}";
}

std::string hello(bool write, std::string_view writers) {
    return R"({"event":"hello","protocol":"board-console.1","write":)" +
           std::string(write ? "true" : "false") + R"(,"writers":")" + std::string(writers) +
           R"("})";
}

std::string answer(std::string_view what) {
    return R"({"event":"answer","do":")" + std::string(what) + R"(","ok":true})";
}

std::string held_by(std::string_view what, const WsClient& holder) {
    return R"({"event":"answer","do":")" + std::string(what) +
           R"(","ok":false,"why":"another client holds the keyboard: take it once it is )"
           R"(released or idle","holder":{"user":null,"address":")" +
           address_of(holder) + R"("}})";
}

void send_event(const WsClient& c, std::string_view text) {
    ASSERT_TRUE(board_test::send_all(c.fd, client_text_frame(c.version, text)));
}

void send_bytes(const WsClient& c, std::string_view bytes) {
    ASSERT_TRUE(board_test::send_all(c.fd, client_binary_frame(c.version, bytes)));
}

// The events of a console client's opening up to `live` but the port's:
// hello, then (under --writers one) the writer event.
std::vector<std::string> opening(WsClient& c) {
    std::vector<std::string> got;
    while (got.empty() || got.back() != R"({"event":"live"})") {
        got.push_back(next_event(c));
        if (got.back().starts_with("<")) break;
    }
    return got;
}

constexpr const char* kTake = R"({"do":"take"})";
constexpr const char* kRelease = R"({"do":"release"})";

class WritersTest : public RelayTest {
protected:
    Child& start_writers(std::vector<std::string> more) {
        std::vector<std::string> args{
            "-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local", "-w"};
        args.insert(args.end(), more.begin(), more.end());
        return start_serving_with(args);
    }

    // What reached the device until it holds `want` (or the limit passes).
    std::string device_until(std::string_view want) {
        return device_reads([want](const std::string& g) { return g.find(want) != g.npos; });
    }

    // Nothing reached the device for a while.
    void expect_device_silent() {
        EXPECT_EQ(device_reads([](const std::string& g) { return !g.empty(); }, 500ms), "");
    }
};

TEST_F(WritersTest, OneClientTakesTheKeyboardAndOnlyItsBytesAndRequestsReachTheDevice) {
    start_writers({"--writers", "one"});
    WsClient ann = console_client("127.0.0.2");
    WsClient bob = console_client("127.0.0.3");
    const std::vector<std::string> joined{hello(true, "one"), writer("", nullptr, false),
                                          R"({"event":"live"})"};
    EXPECT_EQ(opening(ann), joined);
    EXPECT_EQ(opening(bob), joined);

    // Nobody holds it: nobody writes.
    send_bytes(bob, "early\r");
    EXPECT_EQ(next_event(bob),
              R"x({"event":"answer","do":"write","ok":false,"why":"nobody holds the keyboard: )x"
              R"x(take it first ({\"do\":\"take\"})"})x");

    send_event(ann, kTake);
    EXPECT_EQ(next_events(ann, 2), sorted({answer("take"), writer("null", &ann, true)}));
    EXPECT_EQ(next_event(bob), writer("null", &ann, false));
    send_event(ann, kTake);  // its own already: done, nothing changes
    EXPECT_EQ(next_event(ann), answer("take"));

    send_event(bob, kTake);
    EXPECT_EQ(next_event(bob), held_by("take", ann));
    send_bytes(bob, "bob\r");
    EXPECT_EQ(next_event(bob), held_by("write", ann));
    send_event(bob, R"({"do":"lines","dtr":true})");
    EXPECT_EQ(next_event(bob), held_by("lines", ann));
    send_event(bob, kRelease);
    EXPECT_EQ(next_event(bob),
              R"({"event":"answer","do":"release","ok":false,"why":"you do not hold the )"
              R"(keyboard","holder":{"user":null,"address":")" +
                  address_of(ann) + R"("}})");
    send_bytes(ann, "ann\r");
    EXPECT_EQ(device_until("ann\r"), "ann\r") << "bob's bytes must not reach the device";

    send_event(ann, kRelease);
    EXPECT_EQ(next_events(ann, 2), sorted({answer("release"), writer("", nullptr, false)}));
    EXPECT_EQ(next_event(bob), writer("", nullptr, false));
    send_event(bob, kTake);
    EXPECT_EQ(next_events(bob, 2), sorted({answer("take"), writer("null", &bob, true)}));
    EXPECT_EQ(next_event(ann), writer("null", &bob, false));
    send_bytes(bob, "bob\r");
    send_bytes(ann, "ann\r");
    EXPECT_EQ(next_event(ann), held_by("write", bob));
    EXPECT_EQ(device_until("bob\r"), "bob\r");
    expect_device_silent();
}

TEST_F(WritersTest, TheHolderLosesTheKeyboardWhenItIdlesOrLeaves) {
    start_writers({"--writers", "one", "--writer-idle", "1"});
    WsClient ann = console_client("127.0.0.2");
    WsClient bob = console_client("127.0.0.3");
    opening(ann);
    opening(bob);

    // Idle: writing nothing for a second frees it, and both hear so.
    send_event(ann, kTake);
    EXPECT_EQ(next_events(ann, 2), sorted({answer("take"), writer("null", &ann, true)}));
    EXPECT_EQ(next_event(bob), writer("null", &ann, false));
    EXPECT_EQ(next_event(ann), writer("", nullptr, false));
    EXPECT_EQ(next_event(bob), writer("", nullptr, false));

    // Leaving: its connection ends.
    send_event(bob, kTake);
    EXPECT_EQ(next_events(bob, 2), sorted({answer("take"), writer("null", &bob, true)}));
    EXPECT_EQ(next_event(ann), writer("null", &bob, false));
    close(bob.fd);
    bob.fd = -1;
    EXPECT_EQ(next_event(ann), writer("", nullptr, false));
}

TEST_F(WritersTest, APlainClientUnderOneWriterIsClosedWithThePolicyStatus) {
    Child& relay = start_writers({"--writers", "one"});
    WsClient plain = upgraded_client("", "127.0.0.2");
    sync_clients({&plain});
    ASSERT_TRUE(board_test::send_all(plain.fd, client_text_frame(plain.version, "reboot\n")));
    EXPECT_EQ(next_text(plain), "<close>");
    EXPECT_TRUE(board_test::wait_for_output(
        relay,
        "Client 127.0.0.2:" + address_of(plain).substr(10) +
            " sent a message under --writers one without the console protocol: dropped",
        kEventLimit))
        << relay.out;
    expect_device_silent();
}

TEST_F(WritersTest, AWatchOnlyUserCannotTakeTheKeyboard) {
    PasswordFile users;
    users.write("ann:" + std::string(kAnnsHash) + ":watch\n");
    start_writers({"--writers", "one", "--auth", users.path()});
    WsClient ann = console_client("127.0.0.2", kAnn);
    EXPECT_EQ(opening(ann),
              (std::vector<std::string>{hello(false, "one"), writer("", nullptr, false),
                                        R"({"event":"live"})"}));
    send_event(ann, kTake);
    EXPECT_EQ(next_event(ann),
              R"({"event":"answer","do":"take","ok":false,"why":"you may only watch: your )"
              R"(line of the password file says watch"})");
}

TEST_F(WritersTest, UnderAllEveryoneWritesAndTheKeyboardIsNotOffered) {
    start_writers({});
    WsClient ann = console_client("127.0.0.2");
    WsClient bob = console_client("127.0.0.3");
    const std::vector<std::string> joined{hello(true, "all"), R"({"event":"live"})"};
    EXPECT_EQ(opening(ann), joined);
    EXPECT_EQ(opening(bob), joined);
    for (const char* request : {kTake, kRelease}) {
        send_event(ann, request);
        const std::string what = request == kTake ? "take" : "release";
        EXPECT_EQ(next_event(ann), R"({"event":"answer","do":")" + what +
                                       R"(","ok":false,"why":"every client may write here )"
                                       R"x((--writers all)"})x");
    }
    send_bytes(ann, "ann\r");
    EXPECT_EQ(device_until("ann\r"), "ann\r");
    send_bytes(bob, "bob\r");
    EXPECT_EQ(device_until("bob\r"), "bob\r");
}

// A user removed from the password file loses its open connection within
// about a second (closed with 1008), and nothing it sends reaches the
// device; a user made watch-only keeps watching, writes no more and gives
// the keyboard back.
TEST_F(WritersTest, ARemovedUserIsClosedAndOneMadeWatchOnlyWritesNoMore) {
    PasswordFile users;
    const std::string ann_line = "ann:" + std::string(kAnnsHash);
    users.write(ann_line + "\n");
    Child& relay = start_writers({"--writers", "one", "--auth", users.path()});
    WsClient ann = console_client("127.0.0.2", kAnn);
    opening(ann);
    send_event(ann, kTake);
    EXPECT_EQ(next_events(ann, 2), sorted({answer("take"), writer(R"("ann")", &ann, true)}));

    users.write(ann_line + ":watch\n");
    EXPECT_EQ(next_events(ann, 2), sorted({hello(false, "one"), writer("", nullptr, false)}));
    EXPECT_TRUE(board_test::wait_for_output(
        relay, "User ann at " + address_of(ann) + " may only watch now: it writes no more"))
        << relay.out;
    send_event(ann, kTake);
    EXPECT_EQ(next_event(ann),
              R"({"event":"answer","do":"take","ok":false,"why":"you may only watch: your )"
              R"(line of the password file says watch"})");

    users.write(ann_line + ":watch\n");  // the same users, read again: nothing changes
    WsClient plain = upgraded_client(kAnn, "127.0.0.3");
    sync_clients({&plain});
    users.write("# nobody\n");
    EXPECT_EQ(next_event(ann), "<close>" + kPolicyClose);
    EXPECT_EQ(next_text(plain), "<close>");
    EXPECT_TRUE(board_test::wait_for_output(relay, "User ann at " + address_of(plain) +
                                                       " is no longer in the password file: "
                                                       "connection closed"))
        << relay.out;
    // Whatever it still sends goes nowhere.
    board_test::send_all(plain.fd, client_text_frame(plain.version, "late\r"));
    expect_device_silent();
}

}  // namespace
