// The relay's record on its console, as the built relay prints it: who
// joined, what each client wrote to the device and asked of it, when it
// left; and the start-up warnings of a relay open to anyone, or whose
// password file lets nobody in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_process.h"
#include "server_cases.h"

namespace {

using namespace relay_process;
using board_test::kAnn;
using board_test::kAnnsHash;
using relay_test::client_text_frame;

// RecordTest adds nothing to RelayTest; it only groups these cases under a name of their own, each
// using the fixture's way of starting the built relay, joining clients and reading the device.
class RecordTest : public RelayTest {};

// "Client 127.0.0.1:PORT (USER)" as the record names the client.
std::string named(const WsClient& c, const std::string& user) {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&own), &size);
    return "Client 127.0.0.1:" + std::to_string(ntohs(own.sin_port)) + " (" + user + ")";
}

std::string binary_frame(std::string_view bytes) {
    // A text frame with its first byte changed to 0x82 (FIN and the binary opcode); the length and
    // mask bytes do not depend on byte 0, so the frame stays whole.
    std::string frame = client_text_frame(Version::Rfc6455, bytes);
    frame[0] = '\x82';
    return frame;
}

// A close frame without a status, as a client ends a connection.
std::string close_frame() {
    // The same change to 0x88, the close opcode, on an empty payload, so no status code is sent;
    // the leave line is still expected to say 1000.
    std::string frame = client_text_frame(Version::Rfc6455, "");
    frame[0] = '\x88';
    return frame;
}

std::vector<std::string> relay_args(std::vector<std::string> more) {
    // The arguments every case shares (port kPort, the "{tty}" device argument as given, 115200
    // baud); a case's own arguments follow them.
    std::vector<std::string> args{"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Ann signs in and sends three texts: a command, one whose CR LF would start a forged joined line
// if copied raw, and one of 129 bytes that is cut. The record must escape the first two and show
// only 120 bytes of the third, yet the device gets every byte.
TEST_F(RecordTest, AClientsJoinWritesAndLeaveAreLinesItCannotForge) {
    PasswordFile users;
    users.write("ann:" + std::string(kAnnsHash) + "\n");
    Child& relay = start_serving_with(relay_args({"-h", "local", "-w", "--auth", users.path()}));
    WsClient ann = joined_with(request_from(Version::Rfc6455, kPort, "", kAnn));
    const std::string who = named(ann, "ann");
    EXPECT_TRUE(board_test::wait_for_output(relay, who + " joined: RFC 6455, no subprotocol\r\n",
                                            kEventLimit))
        << relay.out;

    // "x\r\n" is 3 bytes and the forged line with its CR LF is 60 more, hence the 63 in the
    // expected write line below.
    const std::string forged =
        "x\r\nClient 127.0.0.1:1 (root) joined: RFC 6455, no subprotocol\r\n";
    // 119 'a', the 0x01 byte and 9 more bytes make 129; the 120 shown end at 0x01, escaped as
    // \x01, so "not shown" never reaches the record.
    const std::string longer = std::string(119, 'a') + "\x01" + "not shown";
    for (const std::string& text : {std::string("help\r"), forged, longer})
        ASSERT_TRUE(board_test::send_all(ann.fd, client_text_frame(ann.version, text)));
    // The close ends the session, so a leave line closing with 1000 follows the writes.
    ASSERT_TRUE(board_test::send_all(ann.fd, close_frame()));

    const std::vector<std::string> lines = {
        who + " wrote 5 bytes to the device: \"help\\x0d\"\r\n",
        who + " wrote 63 bytes to the device: \"x\\x0d\\x0aClient 127.0.0.1:1 (root) joined: RFC " +
            "6455, no subprotocol\\x0d\\x0a\"\r\n",
        who + " wrote 129 bytes to the device, the first 120: \"" + std::string(119, 'a') +
            "\\x01\"\r\n",
        who + " left after ",
    };
    // Lines are awaited in turn; the leave line is only a prefix because its duration varies.
    for (const std::string& line : lines)
        EXPECT_TRUE(board_test::wait_for_output(relay, line, kEventLimit)) << line << relay.out;
    // What the relay sent it was its response, and nothing else (the line
    // is written whole, so what follows its start is there).
    const size_t left = relay.out.find(who + " left after ");
    ASSERT_NE(left, std::string::npos) << relay.out;
    // The relay should have sent this client nothing but its handshake response, so the byte count
    // must equal that response's size; searching from `left` ties the count to this client's leave
    // line.
    const std::string sent =
        " s: " + std::to_string(handshake_response(Version::Rfc6455, kPort).size()) +
        " bytes sent to it; it closed the connection (1000)\r\n";
    EXPECT_NE(relay.out.find(sent, left), std::string::npos) << relay.out;
    // A forged line could only start a console line after a real "\n"; escaped, it only ever
    // follows "\x0a" inside quotes.
    EXPECT_EQ(relay.out.find("\nClient 127.0.0.1:1 (root)"), std::string::npos) << relay.out;
    // Neither the password nor this encoded credential text may appear anywhere in the console
    // output.
    EXPECT_EQ(relay.out.find("opensesame"), std::string::npos) << "a password on the console";
    EXPECT_EQ(relay.out.find("YW2xGn4zCU2lOXNecRI"), std::string::npos) << "credentials shown";
    // The record only tells: every byte reached the device.
    const std::string device =
        device_reads([](const std::string& got) { return got.find("not shown") != got.npos; });
    EXPECT_NE(device.find("not shown"), std::string::npos) << device;
}

// Thirty writes arrive together; the record may show at most 20 lines a second and must count each
// one it hides.
TEST_F(RecordTest, AFloodOfWritesShowsTwentyLinesASecondAndCountsTheRest) {
    Child& relay = start_serving_with(relay_args({"-h", "local", "-w"}));
    WsClient c = joined_with(request_from(Version::Rfc6455, kPort, ""));
    const std::string who = named(c, "-");
    constexpr int kMessages = 30;
    std::string flood;  // one send: the relay reads them within moments
    // Numbers 100 to 129 keep each payload at 5 bytes ("m1NN\n"), so every shown line matches the
    // single pattern counted below.
    for (int i = 0; i < kMessages; ++i)
        flood += client_text_frame(c.version, "m" + std::to_string(100 + i) + "\n");
    ASSERT_TRUE(board_test::send_all(c.fd, flood + close_frame()));
    ASSERT_TRUE(board_test::wait_for_output(relay, who + " left after ", kEventLimit)) << relay.out;

    // However the messages fell into seconds, each was either shown or
    // counted, and no second showed more than 20.
    const size_t shown = count_of(relay.out, who + " wrote 5 bytes to the device: \"m1");
    // Only a hidden-count line has ": " right after the client's name; stoul reads the number that
    // follows, and the sum is every write not shown.
    const std::string told = who + ": ";
    size_t counted = 0;
    size_t counts = 0;
    for (size_t at = relay.out.find(told); at != std::string::npos;
         at = relay.out.find(told, at + 1)) {
        counted += std::stoul(relay.out.substr(at + told.size()));
        ++counts;
    }
    EXPECT_EQ(
        count_of(relay.out, " writes to the device not shown (at most 20 lines a second)\r\n"),
        counts)
        << relay.out;
    // Each message is shown or counted, never both or neither: e.g. 20 shown and one count of 10
    // make 30.
    EXPECT_EQ(shown + counted, static_cast<size_t>(kMessages)) << relay.out;
    EXPECT_GE(counts, 1u) << relay.out;
    // Each count closes one window of at most 20 lines, and one more window may end at the leave,
    // so e.g. one count allows at most 40 lines.
    EXPECT_LE(shown, 20 * (counts + 1)) << relay.out;
    const std::string device =
        device_reads([](const std::string& got) { return got.find("m129") != got.npos; });
    EXPECT_NE(device.find("m129"), std::string::npos) << "every message reached the device";
}

// On the console subprotocol, a binary frame is device bytes with a write line, a known request
// gets a request line, and an unknown one gets neither.
TEST_F(RecordTest, AConsoleClientsBytesAndRequestsHaveALineEach) {
    Child& relay = start_serving_with(relay_args({"-h", "local", "-w"}));
    WsClient c = joined_with(
        request_from(Version::Rfc6455, kPort, "", "Sec-WebSocket-Protocol: board-console.1\r\n"));
    const std::string who = named(c, "-");
    ASSERT_TRUE(board_test::send_all(
        c.fd, binary_frame("ls\r") +
                  client_text_frame(c.version, R"({"do":"pulse","line":"dtr","ms":5})") +
                  client_text_frame(c.version, R"({"do":"reboot"})") + close_frame()));
    const std::vector<std::string> lines = {
        who + " joined: RFC 6455, subprotocol board-console.1\r\n",
        who + " wrote 3 bytes to the device: \"ls\\x0d\"\r\n",
        who + " asked for pulse: refused, the device has no modem lines (a pseudo-terminal?)\r\n",
        who + " left after ",
    };
    for (const std::string& line : lines)
        EXPECT_TRUE(board_test::wait_for_output(relay, line, kEventLimit)) << line << relay.out;
    // A request the protocol does not know is an error event, not a request.
    EXPECT_EQ(relay.out.find("asked for reboot"), std::string::npos) << relay.out;
}

// ---------------------------------------------------------------- warnings

TEST_F(RecordTest, ARelayAnyoneMayWriteToSaysSoAndHowToRequireAPassword) {
    // Each case starts its own relay and checks the start-up warning of a writable relay that has
    // no password file.
    PasswordFile users;
    users.write("ann:" + std::string(kAnnsHash) + "\n");
    const std::string warning = "Warning: -w with ";
    const std::string open_to_all =
        " and no --auth: any machine that reaches port 9000 can write to the device, and so can a "
        "page of any site (also through DNS rebinding); require a password with --auth FILE\r\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string says;  // empty: no warning
    } cases[] = {
        {"pages of other hosts", {"-h", "foreign", "-w"}, warning + "-h foreign" + open_to_all},
        {"listed pages",
         {"-h", "local", "-w", "--origin", "any"},
         warning + "--origin" + open_to_all},
        {"both",
         {"-h", "foreign", "-w", "--origin", "http://panel.example"},
         warning + "-h foreign and --origin" + open_to_all},
        {"a password", {"-h", "foreign", "-w", "--auth", users.path()}, ""},
        {"nobody writes", {"-h", "foreign", "--origin", "any"}, ""},
        {"local pages only", {"-h", "local", "-w"}, ""},
    };
    // Each relay is killed and awaited before the next case starts, so no two relays are up at
    // once.
    for (const auto& c : cases) {
        Child& relay = start_serving_with(relay_args(c.args));
        // Printed before the relay serves, or never.
        if (c.says.empty()) {
            // The warning is written before the relay starts serving, so once it serves, its
            // absence is final.
            EXPECT_EQ(relay.out.find(warning), std::string::npos) << c.what << ": " << relay.out;
        } else {
            // Exactly one copy: the warning must name every reason once, in one line.
            EXPECT_EQ(count_of(relay.out, c.says), 1u) << c.what << ": " << relay.out;
        }
        kill(relay.pid, SIGKILL);
        board_test::wait_exit(relay, kStartLimit);
    }
}

// A password file with no user gives a warning but no exit; adding a user later must let that user
// in without a restart.
TEST_F(RecordTest, APasswordFileOfNobodySaysNobodyCanSignInAndServesOn) {
    PasswordFile users;
    users.write("# nobody yet\n");
    Child& relay = start_serving_with(relay_args({"-h", "local", "--auth", users.path()}));
    EXPECT_NE(relay.out.find("Warning: the password file " + users.path() +
                             " lists no user: nobody can sign in until a line user:hash is added "
                             "(openssl passwd -6 makes the hash)\r\n"),
              std::string::npos)
        << relay.out;
    // The file is read again when it changes: a user added signs in.
    users.write("ann:" + std::string(kAnnsHash) + "\n");
    // The relay answers this upgrade only if it reads the file again after the change above.
    EXPECT_TRUE(upgraded(answer_to(request_from(Version::Rfc6455, kPort, "", kAnn), kPort)));
}

}  // namespace
