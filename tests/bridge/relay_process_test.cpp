// The built relay as a process: started on a pseudo-terminal inside a network
// namespace of its own (so every test may use the same ports), fed serial
// bytes through the terminal's master side and read over TCP by hand-written
// clients of each protocol version.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session.h"
#include "auth/users.h"
#include "process.h"
#include "relay_client.h"
#include "relay_process.h"
#include "server_cases.h"

namespace {

using namespace std::chrono_literals;
using board_test::Child;
using board_test::kAnn;
using board_test::kAnnsHash;
using board_test::kAnnsOtherHash;
using board_test::kIPv4Loopback;
using board_test::kIPv6Loopback;
using board_test::kListenCases;
using board_test::kUnknownUser;
using board_test::kWrongPassword;
using board_test::ListenCase;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace relay_process;

// Whether process `pid` has `path` open (under the emulator the emulator's
// process holds the program's descriptors).
bool holds_open(pid_t pid, const std::string& path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[256] = {};
        const std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) found = true;
    }
    closedir(d);
    return found;
}

std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('!' + (i * 7 + i / 89) % 90);
    return s;
}

// Sanitizer runtimes and the emulator add memory of their own to every
// thread, and time to every step: only a plain native relay's total is the
// product's, and the loads that must keep pace do less under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool slowed() { return kSanitized || !board_test::env_or_fail("BOARD_EMULATOR").empty(); }

// ------------------------------------------------------ command line rules

struct CommandLineCase {
    std::string name;
    std::vector<std::string> args;
    std::string error;                    // ends standard error; empty when the relay serves
    std::vector<std::string> says;        // appear on standard output, in this order
    std::vector<std::string> never_says;  // never appear on standard output
    int listens_on = 0;                   // port a client can reach when it serves
    bool beyond_the_emulator = false;     // a rate qemu-user passes on to no terminal
};

// The highest speed code qemu-user passes on to the host's terminal.
constexpr unsigned long kEmulatedRateMax = 460800;

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

std::string usage(const std::string& error) {
    return "Usage:\r\nttyrelay -s [Server Port] -t [TTY Name] -b [Baudrate] -h [local | "
           "foreign]\r\nError: " +
           error + "\r\n";
}

std::vector<std::string> serving_args(const std::string& port, const std::string& baud = "9600",
                                      const std::string& host = "local") {
    return {"-s", port, "-t", "{tty}", "-b", baud, "-h", host};
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<CommandLineCase> command_line_cases() {
    const std::string banner = "\rSerial Port Websocket Server - Version 1.1\r\n";
    const std::string out_of_range = "\r\nServer port out of range, using default port.";
    const std::string bad_baud = "\r\nBaudrate invalid, using default.";
    std::vector<CommandLineCase> cases = {
        {"NoOptions", {}, usage("Too few options"), {banner}, {}, 0},
        {"SevenArguments",
         {"-s", "9000", "-t", "{tty}", "-b", "9600", "-h"},
         usage("Too few options"),
         {},
         {},
         0},
        {"StrayWordsInsteadOfAnOption",
         {"-s", "9000", "-t", "{tty}", "-b", "9600", "stray", "words"},
         usage("Unknown parameter setup error"),
         {},
         {},
         0},
        {"UnknownOption",
         {"-x", "1", "-s", "9000", "-t", "{tty}", "-b", "9600"},
         usage("Invalid Option"),
         {},
         {},
         0},
        {"PortValueMissing",
         {"-t", "{tty}", "-b", "9600", "-h", "local", "stray", "-s"},
         usage("Mandatory Server Port Option Missing"),
         {},
         {},
         0},
        {"TtyValueMissing",
         {"-s", "9000", "-b", "9600", "-h", "local", "stray", "-t"},
         usage("Mandatory TTY Port Name Option Missing"),
         {},
         {},
         0},
        {"BaudValueMissing",
         {"-s", "9000", "-t", "{tty}", "-h", "local", "stray", "-b"},
         usage("Mandatory Baudrate Option Missing"),
         {},
         {},
         0},
        {"HostValueMissing",
         {"-s", "9000", "-t", "{tty}", "-b", "9600", "stray", "-h"},
         usage("Mandatory Host Allow Option Missing"),
         {},
         {},
         0},
        {"DevicePathTooLong",
         {"-s", "9000", "-t", "/dev/" + std::string(251, 'x'), "-b", "9600", "-h", "local"},
         usage("TTY Port Name too long"),
         {},
         {},
         0},
        {"MissingDevice",
         {"-s", "9000", "-t", "/dev/no-such-tty", "-b", "9600", "-h", "local"},
         "\r\nttyrelay: TTY serial port not found!\r\nttyrelay: /dev/no-such-tty: No such file or "
         "directory; check the path, and that the adapter is plugged in\r\n",
         {},
         {"Server Ready"},
         0},
        {"SetupBlock",
         serving_args("9000", "115200"),
         "",
         {banner,
          "\r\n<<< Setup >>>\r\n\tServer Port: 9000\r\n\tHost Type: Local Only\r\n\tTTY Port: {tty}"
          "\r\n\tTTY Port Baudrate: 115200\r\n\tTTY Port Frame: 8N1\r\n\tTTY Port Flow "
          "Control: none\r\n\tPackets: text, ending at a 500 ms pause\r\n",
          "\r\nServer Ready\r\n"},
         {out_of_range, bad_baud},
         9000},
        {"SetupBlockWithWritingAndHistory",
         with(serving_args("9000", "115200"), {"-w", "-r", "1024"}),
         "",
         {"\r\n\tPackets: text, ending at a 500 ms pause\r\n\tClients May Write: yes\r\n\tHistory: "
          "1024 KiB",
          "\r\nServer Ready\r\n"},
         {},
         9000},
        {"SmallestHistory",
         with(serving_args("9000"), {"-r", "1"}),
         "",
         {"\tHistory: 1 KiB"},
         {"Clients May Write"},
         9000},
        {"NoHistory",
         with(serving_args("9000"), {"-r", "0"}),
         usage("History size must be 1 to 1024 KiB"),
         {},
         {},
         0},
        {"HistoryTooLarge",
         with(serving_args("9000"), {"-r", "1025"}),
         usage("History size must be 1 to 1024 KiB"),
         {},
         {},
         0},
        {"HistoryNotANumber",
         with(serving_args("9000"), {"-r", "4k"}),
         usage("History size must be 1 to 1024 KiB"),
         {},
         {},
         0},
        {"HistoryWithASign",
         with(serving_args("9000"), {"-r", "+4"}),
         usage("History size must be 1 to 1024 KiB"),
         {},
         {},
         0},
        {"HistoryValueMissing",
         with(serving_args("9000"), {"-r"}),
         usage("History size must be 1 to 1024 KiB"),
         {},
         {},
         0},
        {"LagBelowRange",
         with(serving_args("9000"), {"--lag", "15"}),
         usage("The lag must be 16 to 16384 KiB"),
         {},
         {},
         0},
        {"LagValueMissing",
         with(serving_args("9000"), {"--lag"}),
         usage("The lag must be 16 to 16384 KiB"),
         {},
         {},
         0},
        {"WriteQueueEmpty",
         with(serving_args("9000"), {"--write-queue", "0"}),
         usage("The write queue must be 1 to 16384 KiB"),
         {},
         {},
         0},
        {"PerAddressAboveTheCapRange",
         with(serving_args("9000"), {"--per-address", "4097"}),
         usage("Connections per address must be a number from 1 to 4096"),
         {},
         {},
         0},
        {"LongestLagShortestQueueOneConnectionPerAddress",
         with(serving_args("9000"),
              {"--lag", "16384", "--write-queue", "1", "--per-address", "1", "-w"}),
         "",
         {"\r\nServer Ready\r\n"},
         {},
         9000},
        {"SetupBlockWithListenAddress",
         with(serving_args("9000"), {"--listen", "127.0.0.1"}),
         "",
         {"\tServer Port: 9000\r\n\tListen Address: 127.0.0.1\r\n\tHost Type: Local Only\r\n"},
         {},
         9000},
        {"ListenAddressThatIsNone",
         with(serving_args("9000"), {"--listen", "127.0.0.256"}),
         "\r\nttyrelay: Listen address '127.0.0.256' is neither an IPv4 nor an IPv6 address.\r\n",
         {},
         {"Server Ready"},
         0},
        {"ListenValueMissing",
         with(serving_args("9000"), {"--listen"}),
         usage("Listen Address Missing"),
         {},
         {},
         0},
        {"PortBelowRange", serving_args("1024"), "", {out_of_range, "Server Port: 8082"}, {}, 8082},
        {"PortAboveRange",
         serving_args("65536"),
         "",
         {out_of_range, "Server Port: 8082"},
         {},
         8082},
        {"PortNotANumber", serving_args("http"), "", {out_of_range, "Server Port: 8082"}, {}, 8082},
        {"LowestPort", serving_args("1025"), "", {"Server Port: 1025\r\n"}, {out_of_range}, 1025},
        {"HighestPort",
         serving_args("65535"),
         "",
         {"Server Port: 65535\r\n"},
         {out_of_range},
         65535},
        {"PortWithTrailingLetters",
         serving_args("9123abc"),
         "",
         {"Server Port: 9123\r\n"},
         {out_of_range},
         9123},
        {"RateZero",
         serving_args("9000", "0"),
         "",
         {bad_baud, "TTY Port Baudrate: 9600"},
         {},
         9000},
        {"RateNotANumber",
         serving_args("9000", "fast"),
         "",
         {bad_baud, "TTY Port Baudrate: 9600"},
         {},
         9000},
        {"SetupBlockWithLineOptions",
         with(serving_args("9000"),
              {"--frame", "7e1", "--flow", "rtscts", "--lines", "--gap=20", "--binary"}),
         "",
         {"\tTTY Port Frame: 7E1\r\n\tTTY Port Flow Control: rtscts\r\n\tPackets: binary, "
          "ending at a 20 ms pause or a line feed\r\n"},
         {},
         9000},
        {"ShortestAndLongestGap",
         with(serving_args("9000"), {"--gap", "1", "--gap", "10000"}),
         "",
         {"\tPackets: text, ending at a 10000 ms pause\r\n"},
         {},
         9000},
        {"HostForeign",
         serving_args("9000", "9600", "foreign"),
         "",
         {"Host Type: Foreign Allowed\r\n"},
         {},
         9000},
        {"HostIsCaseSensitive",
         serving_args("9000", "9600", "Foreign"),
         "",
         {"Host Type: Local Only\r\n"},
         {},
         9000},
        {"LastOfARepeatedOptionCounts",
         {"-s", "9001", "-t", "{tty}", "-b", "9600", "-h", "foreign", "-s", "9002", "-h", "local"},
         "",
         {"Server Port: 9002\r\n", "Host Type: Local Only\r\n"},
         {},
         9002},
        {"SetupBlockWithBroker",
         with(serving_args("9000"), {"-w", "--mqtt", "mqtt://127.0.0.1:1", "--mqtt-topic",
                                     "site/pump", "--mqtt-buffer", "8"}),
         "",
         {"\tMQTT Broker: mqtt://127.0.0.1:1, topics site/pump/rx, site/pump/status and "
          "site/pump/tx, buffer 8 KiB\r\n",
          "Server Ready\r\n"},
         {},
         9000},
        {"CredentialsFileMissing",
         with(serving_args("9000"),
              {"--mqtt", "mqtt://127.0.0.1", "--mqtt-auth", "/nonexistent/mqtt-auth"}),
         "\r\nttyrelay: Can't use the MQTT credentials file /nonexistent/mqtt-auth: No such file "
         "or directory\r\n",
         {},
         {"Server Ready"},
         0},
        {"CredentialsFileWithoutTheirLine",
         with(serving_args("9000"), {"--mqtt", "mqtt://127.0.0.1", "--mqtt-auth", "/dev/null"}),
         "\r\nttyrelay: Can't use the MQTT credentials file /dev/null: its first line must be "
         "user:password\r\n",
         {},
         {"Server Ready"},
         0},
        // Found at start-up, not when the link first connects.
        {"AuthoritiesFileMissing",
         with(serving_args("9000"),
              {"--mqtt", "mqtts://127.0.0.1", "--mqtt-ca", "/nonexistent/ca.pem"}),
         "\r\nttyrelay: Can't use the MQTT authorities' file /nonexistent/ca.pem (--mqtt-ca): No "
         "such file or directory\r\n",
         {},
         {"Server Ready"},
         0},
        {"DeviceThatIsNoTerminal",
         {"-s", "9000", "-t", "/dev/null", "-b", "9600", "-h", "local"},
         "\r\nttyrelay: TTY serial port is not a terminal!\r\nttyrelay: /dev/null: Inappropriate "
         "ioctl for device; give the path of a serial device, such as /dev/ttyUSB0\r\n",
         {},
         {"Server Ready"},
         0},
    };
    const std::string frame_form =
        "The frame after --frame must be data bits 5-8, parity N, E, O, M or S and stop bits 1 "
        "or 2, as in 8N1 or 7E1";
    const std::string flow_form = "The flow control after --flow must be none, rtscts or xonxoff";
    const std::string gap_range = "The gap after --gap must be 1 to 10000 ms";
    const std::string mqtt_form =
        "The broker after --mqtt must be mqtt://host[:port] or mqtts://host[:port]";
    const std::string mqtt_alone =
        "--mqtt-topic, --mqtt-buffer, --mqtt-auth and --mqtt-ca need --mqtt";
    const std::string topic_form =
        "The topic prefix after --mqtt-topic must not be empty, hold + or #, begin with $ or end "
        "with /";
    const std::string buffer_range = "The MQTT buffer must be 1 to 65536 KiB";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string error;
    } malformed[] = {
        {"FrameUnknownParity", {"--frame", "8X1"}, frame_form},
        {"FrameFourDataBits", {"--frame", "4N1"}, frame_form},
        {"FrameThreeStopBits", {"--frame", "8N3"}, frame_form},
        {"FrameValueMissing", {"--frame"}, frame_form},
        {"FlowUnknown", {"--flow", "hardware"}, flow_form},
        {"GapZero", {"--gap", "0"}, gap_range},
        {"GapTooLong", {"--gap", "10001"}, gap_range},
        {"GapNotANumber", {"--gap", "5ms"}, gap_range},
        {"GapValueMissing", {"--gap"}, gap_range},
        {"BrokerOfAnotherScheme", {"--mqtt", "tcp://127.0.0.1:1883"}, mqtt_form},
        {"BrokerValueMissing", {"--mqtt"}, mqtt_form},
        // The password must not stay on a command line, nor be echoed.
        {"BrokerUserInTheUrl",
         {"--mqtt", "mqtt://board:s3cret@127.0.0.1"},
         "Give the broker's user and password in a file (--mqtt-auth FILE), not in the URL: "
         "every user of the board can read a command line"},
        {"BrokerOptionsWithoutBroker", {"--mqtt-topic", "site/pump"}, mqtt_alone},
        {"AuthoritiesForAPlainBroker",
         {"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "/etc/ssl/certs/ca-certificates.crt"},
         "--mqtt-ca is for a broker of mqtts://"},
        {"TopicWithAWildcard",
         {"--mqtt", "mqtt://127.0.0.1", "--mqtt-topic", "site/#"},
         topic_form},
        {"TopicOfTheBroker", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-topic", "$SYS/x"}, topic_form},
        {"BufferZero", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-buffer", "0"}, buffer_range},
        {"BufferTooLarge", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-buffer", "65537"}, buffer_range},
        {"WritersNeitherOneNorAll",
         {"--writers", "two"},
         "The writers after --writers must be one or all"},
        {"WriterIdleTooLong",
         {"--writers", "one", "--writer-idle", "3601"},
         "The writer's idle time must be 1 to 3600 seconds"},
        {"SessionKeyWithoutAuth",
         {"--session-key", "/tmp/session.key"},
         "--session-key needs --auth"},
    };
    for (const auto& m : malformed)
        cases.push_back({m.name, with(serving_args("9000"), m.options), usage(m.error), {}, {}, 0});
    // Standard rates only: the emulated ARM build cannot set a custom one
    // (the Python line test covers those).
    for (const char* rate : {"50", "300", "1200", "2400", "4800", "9600", "19200", "38400", "57600",
                             "115200", "230400", "921600", "4000000"}) {
        cases.push_back({std::string("Rate") + rate,
                         serving_args("9000", rate),
                         "",
                         {std::string("TTY Port Baudrate: ") + rate},
                         {bad_baud},
                         9000,
                         std::strtoul(rate, nullptr, 10) > kEmulatedRateMax});
    }
    return cases;
}

// A word that is no option is named, with where the options are listed,
// before the usage.
TEST_F(RelayTest, AnUnknownOptionIsNamedWithWhereTheOptionsAreListed) {
    for (const std::string word : {"-x", "--no-such-option"}) {
        Child& relay = start({word, "1", "-s", "9000", "-t", "{tty}", "-b", "9600", "-h", "local"});
        const int status = board_test::wait_exit(relay, kStartLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        const size_t named = relay.err.find(word.substr(word.starts_with("--") ? 0 : 1));
        const size_t help = relay.err.find("ttyrelay --help lists the options\r\n");
        EXPECT_NE(named, std::string::npos) << relay.err;
        EXPECT_LT(help, relay.err.find("Usage:")) << relay.err;
    }
}

class CommandLineTest : public RelayTest, public ::testing::WithParamInterface<CommandLineCase> {};

std::string with_tty(std::string text, const std::string& tty) {
    for (size_t at; (at = text.find("{tty}")) != std::string::npos;) text.replace(at, 5, tty);
    return text;
}

TEST_P(CommandLineTest, StartsOrStopsAsTheRulesSay) {
    const CommandLineCase& c = GetParam();
    if (c.beyond_the_emulator && !board_test::env_or_fail("BOARD_EMULATOR").empty())
        GTEST_SKIP() << "qemu-user passes no rate above " << kEmulatedRateMax << " on";
    Child& relay = start(c.args);
    if (c.error.empty()) {
        ASSERT_TRUE(board_test::wait_for_output(relay, "Server Ready\r\n", kStartLimit))
            << relay.out << relay.err;
        const int fd = board_test::connect_loopback(c.listens_on, kEventLimit);
        EXPECT_GE(fd, 0) << "nothing listens on " << c.listens_on;
        if (fd >= 0) close(fd);
    } else {
        const int status = board_test::wait_exit(relay, kStartLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        ASSERT_GE(relay.err.size(), c.error.size()) << relay.err;
        EXPECT_EQ(relay.err.substr(relay.err.size() - c.error.size()), c.error);
    }
    size_t at = 0;
    for (const auto& s : c.says) {
        const size_t found = relay.out.find(with_tty(s, pty_.link), at);
        ASSERT_NE(found, std::string::npos) << "missing " << testing::PrintToString(s) << " in "
                                            << testing::PrintToString(relay.out);
        at = found + 1;
    }
    for (const auto& s : c.never_says) EXPECT_EQ(relay.out.find(s), std::string::npos) << s;
}

INSTANTIATE_TEST_SUITE_P(Rules, CommandLineTest, ::testing::ValuesIn(command_line_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, APortAnotherProgramListensOnEndsStartUp) {
    const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    Child& relay = start(serving_args(std::to_string(kPort)));
    const int status = board_test::wait_exit(relay, kStartLimit);
    close(blocker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    // The line that has always said it, then the port, the reason and the fix.
    EXPECT_EQ(
        relay.err,
        "\r\nttyrelay: Couldn't bind listening socket.\r\nttyrelay: port 9000 on 0.0.0.0: Address "
        "already in use: another program listens on port 9000 (ss -ltnp names it): stop it or "
        "choose another port with -s\r\n");
}

TEST_F(RelayTest, RestartsOnItsPortRightAfterServingClients) {
    Child& first = start_serving();
    {
        // The relay closes this connection first, so its end stays in
        // TIME_WAIT on the relay's port after the relay is gone.
        WsClient c = open_client(Version::Rfc6455);
        sync_clients({&c});
        kill(first.pid, SIGINT);
        const auto f = c.next_frame();
        EXPECT_TRUE(f && f->close);
        const int status = board_test::wait_exit(first, kEventLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    Child& second = start(serving_args(std::to_string(kPort)));
    EXPECT_TRUE(board_test::wait_for_output(second, "Server Ready\r\n", kStartLimit))
        << second.out << second.err;
    EXPECT_EQ(second.err, "");
}

// ------------------------------------------------------------ serial relay

TEST_F(RelayTest, SerialStreamReachesClientsOfEveryVersionInOrderAndWhole) {
    start_serving();
    std::vector<WsClient> clients;
    for (Version v : {Version::Rfc6455, Version::Hybi10, Version::Hybi07, Version::Hybi00}) {
        clients.push_back(open_client(v));
    }
    std::vector<WsClient*> all;
    for (auto& c : clients) all.push_back(&c);
    sync_clients(all);

    const std::string burst = pattern(2500);
    const std::string degree = "\xC2\xB0";
    const struct {
        const char* what;
        std::string device_sends;
        std::vector<std::string> messages;
    } steps[] = {
        {"a burst is cut at 1024 bytes",
         burst,
         {burst.substr(0, 1024), burst.substr(1024, 1024), burst.substr(2048)}},
        {"a character across the cut arrives whole",
         std::string(1023, 'x') + degree + "yz",
         {std::string(1023, 'x'), degree + "yz"}},
        {"a NUL byte is text like any other", std::string("ab\0cd", 5), {std::string("ab\0cd", 5)}},
        {"a Latin-1 degree sign becomes U+FFFD",
         "21\xB0"
         "C",
         {"21\xEF\xBF\xBD"
          "C"}},
        {"0xFF, the hybi-00 end byte, becomes U+FFFD",
         "a\xFF"
         "b",
         {"a\xEF\xBF\xBD"
          "b"}},
        {"a size cut in noise keeps the text valid",
         std::string(1023, 'n') + "\xE2\x82",
         {std::string(1023, 'n'), "\xEF\xBF\xBD"}},
        {"a short line after a pause", "tail\r\n", {"tail\r\n"}},
    };
    for (const auto& step : steps) {
        pty_.send(step.device_sends);
        for (auto& c : clients) {
            for (const auto& m : step.messages) {
                EXPECT_EQ(next_text(c), m) << step.what << " (" << version_name(c.version) << ")";
            }
        }
    }
}

TEST_F(RelayTest, PortIsOpenOnlyWhileAClientListens) {
    Child& relay = start_serving("local", kPort, "57600");
    pump(relay, 300ms);
    EXPECT_FALSE(holds_open(relay.pid, pty_.slave)) << "port open with nobody connected";
    EXPECT_EQ(relay.out.find("TTY Service Running"), std::string::npos);

    {
        WsClient c = open_client(Version::Rfc6455);
        ASSERT_TRUE(board_test::wait_for_output(relay, "TTY Service Running\r\n", kEventLimit))
            << relay.out;
        EXPECT_TRUE(holds_open(relay.pid, pty_.slave));

        // The relay has set the line up as it was told.
        const int fd = open(pty_.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B57600));
        EXPECT_EQ(t.c_lflag & ICANON, 0u);
        // Reads never wait: the relay times packet gaps itself.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);

        // The client leaves with a (masked, empty) close frame.
        ASSERT_TRUE(board_test::send_all(c.fd, std::string("\x88\x80\x01\x02\x03\x04", 6)));
        const auto reply = c.next_frame();
        EXPECT_TRUE(reply && reply->close);
    }
    // The next packet finds nobody: the port closes and the reader waits again.
    pty_.send("nobody listens");
    EXPECT_TRUE(wait_for_count(relay, "TTY Service Ready\r\n", 2)) << relay.out;
    const auto deadline = Clock::now() + kEventLimit;
    while (holds_open(relay.pid, pty_.slave) && Clock::now() < deadline) pump(relay, 20ms);
    EXPECT_FALSE(holds_open(relay.pid, pty_.slave));

    WsClient again = open_client(Version::Hybi00);
    EXPECT_TRUE(wait_for_count(relay, "TTY Service Running\r\n", 2)) << relay.out;
    sync_clients({&again});
    pty_.send("welcome back");
    EXPECT_EQ(next_text(again), "welcome back");
}

TEST_F(RelayTest, AHungUpLineIsClosedInsteadOfSpinning) {
    Child& relay = start_serving();
    WsClient c = open_client(Version::Rfc6455);
    ASSERT_TRUE(board_test::wait_for_output(relay, "TTY Service Running\r\n", kEventLimit))
        << relay.out;
    sync_clients({&c});

    // The device side hangs up and stays: every read now returns 0 at once.
    close(pty_.master);
    pty_.master = -1;
    const auto deadline = Clock::now() + kEventLimit;
    while (holds_open(relay.pid, pty_.slave) && Clock::now() < deadline) pump(relay, 20ms);
    EXPECT_FALSE(holds_open(relay.pid, pty_.slave)) << "the reader keeps reading a hung-up line";

    // The relay itself goes on serving.
    WsClient late = open_client(Version::Hybi10);
    EXPECT_GE(late.fd, 0);
}

// The console says once that the port is gone, however often the relay
// tries it again, and says when it is back.
void expect_outage_reported_once(Child& relay, std::string_view line) {
    pump(relay, 1500ms);  // several attempts to open the port again
    EXPECT_EQ(count_of(relay.out, line), 1u) << relay.out;
    EXPECT_EQ(count_of(relay.out, "Failed to open port") + count_of(relay.out, "Lost port"), 1u)
        << relay.out;
}

TEST_F(RelayTest, ADeviceUnpluggedAndPluggedInAgainReachesTheClientsItKept) {
    Child& relay = start_serving();
    WsClient c = open_client(Version::Rfc6455);
    ASSERT_TRUE(board_test::wait_for_output(relay, "TTY Service Running\r\n", kEventLimit))
        << relay.out;
    sync_clients({&c});

    pty_.unplug();
    ASSERT_TRUE(board_test::wait_for_output(relay, "Lost port " + pty_.link + ": ", kEventLimit))
        << relay.out;
    expect_outage_reported_once(relay, "; trying again while clients are connected\r\n");

    pty_.plug();
    ASSERT_TRUE(
        board_test::wait_for_output(relay, "Port " + pty_.link + " is back\r\n", kEventLimit))
        << relay.out;
    EXPECT_TRUE(wait_for_count(relay, "TTY Service Running\r\n", 2)) << relay.out;
    sync_clients({&c});
    pty_.send("after the adapter came back");
    EXPECT_EQ(next_text(c), "after the adapter came back");
}

TEST_F(RelayTest, APortMissingWhenTheFirstClientJoinsIsOpenedOnceItAppears) {
    Child& relay = start_serving();
    pty_.unplug();
    WsClient c = open_client(Version::Hybi00);
    ASSERT_TRUE(
        board_test::wait_for_output(relay, "Failed to open port " + pty_.link + ": ", kEventLimit))
        << relay.out;
    expect_outage_reported_once(relay, "; trying again while clients are connected\r\n");

    pty_.plug();
    ASSERT_TRUE(
        board_test::wait_for_output(relay, "Port " + pty_.link + " is back\r\n", kEventLimit))
        << relay.out;
    sync_clients({&c});
    pty_.send("the device has booted");
    EXPECT_EQ(next_text(c), "the device has booted");
}

// Reads everything a client gets until the relay closes it or the limit.
void drain_client(WsClient& c, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!c.ended && Clock::now() < deadline) c.receive(deadline);
}

TEST_F(RelayTest, AClientThatStopsReadingIsDroppedWithoutStallingTheOthers) {
    // The relay bounds each client's send buffer: the stalled connection is
    // full after that buffer, not after megabytes.
    // A lag the reading client stays well within, however busy the machine,
    // and a stream that takes the stalled one far beyond it.
    start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local",
                        "--lag", "256"});
    WsClient stalled = open_client(Version::Rfc6455, kPort, 4096);
    WsClient reader = open_client(Version::Hybi10);
    sync_clients({&stalled, &reader});

    // The device keeps sending; the reading client must get all of it.
    const std::string stream = pattern(1024 * 1024);
    ASSERT_EQ(fcntl(pty_.master, F_SETFL, O_NONBLOCK), 0);
    size_t written = 0;
    std::string received;
    const auto deadline = Clock::now() + 90s;
    // The device waits for the reader to catch up now and then: a reader
    // slower than the device is cut off too, and this one must not be, even
    // under an emulator.
    constexpr size_t kReaderSlack = 96 * 1024;
    while (received.size() < stream.size() && Clock::now() < deadline) {
        const bool device_may_write =
            written < stream.size() && written - received.size() < kReaderSlack;
        pollfd p[2] = {{reader.fd, POLLIN, 0},
                       {pty_.master, static_cast<short>(device_may_write ? POLLOUT : 0), 0}};
        if (poll(p, 2, 1000) <= 0) continue;
        if (p[1].revents & POLLOUT) {
            const ssize_t n = write(pty_.master, stream.data() + written,
                                    std::min<size_t>(4096, stream.size() - written));
            if (n > 0) written += static_cast<size_t>(n);
        }
        if (p[0].revents & POLLIN) {
            reader.receive(Clock::now());
            Frame f;
            for (ssize_t used; (used = parse_frame(reader.version, reader.pending, f)) > 0;) {
                received += f.text;
                reader.pending.erase(0, static_cast<size_t>(used));
            }
            ASSERT_FALSE(reader.ended);
        }
    }
    ASSERT_EQ(received.size(), stream.size())
        << "the reading client stalled after " << received.size() << " bytes";
    EXPECT_TRUE(received == stream);

    // The stalled client was dropped: what it got is whole frames carrying the
    // start of the stream, at most the last one cut short, then the end.
    drain_client(stalled, kEventLimit);
    EXPECT_TRUE(stalled.ended) << "the stalled client was never dropped";
    std::string got;
    Frame f;
    ssize_t used;
    while ((used = parse_frame(stalled.version, stalled.pending, f)) > 0 && !f.close) {
        got += f.text;
        stalled.pending.erase(0, static_cast<size_t>(used));
    }
    EXPECT_GE(used, 0) << "bytes that are no frame";
    EXPECT_LT(got.size(), stream.size());
    EXPECT_TRUE(stream.compare(0, got.size(), got) == 0) << "a frame followed a cut one";
    if (used == 0 && !stalled.pending.empty()) {
        // The cut frame's bytes are still the stream's next bytes.
        const size_t header =
            stalled.pending.size() >= 2 && (stalled.pending[1] & 0x7F) == 126 ? 4 : 2;
        if (stalled.pending.size() > header) {
            const std::string rest = stalled.pending.substr(header);
            EXPECT_TRUE(stream.compare(got.size(), rest.size(), rest) == 0)
                << "a frame followed a cut one";
        }
    }
}

TEST_F(RelayTest, LocalOnlyRefusesAPeerOffLoopbackWhateverHostItNames) {
    // An address outside 127.0.0.0/8 on this namespace's own loopback device.
    const char* const off_loopback = "192.0.2.1";
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, off_loopback, &a->sin_addr);
    const bool added = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    const int err = errno;
    close(fd);
    if (!added)
        GTEST_SKIP() << "cannot add " << off_loopback << " to lo here: " << std::strerror(err);

    start_serving("local", kPort);
    start_serving("foreign", kPort + 1);
    const struct {
        const char* from;
        int port;
        bool refused;
    } cases[] = {
        {off_loopback, kPort, true},
        {"127.0.0.1", kPort, false},
        {off_loopback, kPort + 1, false},
    };
    for (const auto& c : cases) {
        WsClient client;
        client.fd = connect_to(c.from, c.port);
        ASSERT_GE(client.fd, 0) << c.from;
        const std::string response = handshake(client, c.port);
        if (c.refused) {
            EXPECT_EQ(response, "HTTP/1.1 403 Forbidden\r\n\r\n") << c.from;
            drain_client(client, kEventLimit);
            EXPECT_TRUE(client.ended) << "refused client left open";
        } else {
            EXPECT_EQ(response, handshake_response(Version::Rfc6455, c.port))
                << c.from << " port " << c.port;
        }
    }
}

// ---------------------------------------------------------- listen address

// Both loopback addresses are local peers for -h local, the IPv4 one
// arriving mapped when the relay listens on ::.
class RelayListenTest : public RelayTest, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(RelayListenTest, IsReachedOverItsAddressFamiliesAndTakesLoopbackPeersAsLocal) {
    const ListenCase& c = GetParam();
    std::string why;
    const bool ipv6 = board_test::ipv6_loopback_usable(why);
    if (std::strchr(c.listen, ':') != nullptr && !ipv6) GTEST_SKIP() << why;
    // Both families on :: must not depend on the system's default.
    if (ipv6) {
        ASSERT_TRUE(board_test::default_to_ipv6_only_sockets());
    }
    start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "9600", "-h", "local",
                        "--listen", c.listen});
    for (const auto& [over, reached] :
         {std::pair{kIPv4Loopback, c.over_ipv4}, {kIPv6Loopback, c.over_ipv6}}) {
        if (std::string_view(over) == kIPv6Loopback && !ipv6) continue;
        WsClient client;
        // The relay is ready: a refused connection is one that never will be.
        client.fd = board_test::connect_loopback(kPort, reached ? kEventLimit : 0ms, over);
        if (!reached) {
            EXPECT_LT(client.fd, 0) << c.listen << " is reached over " << over;
            continue;
        }
        ASSERT_GE(client.fd, 0) << c.listen << " is not reached over " << over;
        EXPECT_EQ(handshake(client, kPort), handshake_response(client.version, kPort))
            << "a peer on " << over << " through " << c.listen;
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, RelayListenTest, ::testing::ValuesIn(kListenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ::1 holds at most --per-address connections like any address, and the
// IPv4 loopback through the same listener is another address.
TEST_F(RelayTest, OneIPv6AddressCannotTakeEveryConnection) {
    std::string why;
    if (!board_test::ipv6_loopback_usable(why)) GTEST_SKIP() << why;
    constexpr int kPerAddress = 2;
    Child& relay =
        start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "9600", "-h", "local",
                            "--listen", "::", "--per-address", std::to_string(kPerAddress)});
    std::vector<int> held;
    for (int i = 0; i < kPerAddress; ++i) {
        held.push_back(board_test::connect_loopback(kPort, kEventLimit, kIPv6Loopback));
        ASSERT_GE(held.back(), 0);
    }
    const int over = board_test::connect_loopback(kPort, kEventLimit, kIPv6Loopback);
    ASSERT_GE(over, 0);
    EXPECT_EQ(board_test::recv_until_close(over, kEventLimit),
              "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    close(over);
    EXPECT_TRUE(board_test::wait_for_output(
        relay, "Connection not accepted: too many connections from one address", kEventLimit))
        << relay.out;

    WsClient other;
    other.fd = board_test::connect_loopback(kPort, kEventLimit, kIPv4Loopback);
    ASSERT_GE(other.fd, 0);
    EXPECT_EQ(handshake(other, kPort), handshake_response(other.version, kPort));
    for (const int fd : held) close(fd);
}

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(RelayTest, RunningOutOfDescriptorsCostsOnlyTheConnectionsThatDidNotFit) {
    Child& relay = start_serving();
    // Room for a few more descriptors only (the directory entries . and ..
    // make up for descriptors the relay may open on its own meanwhile).
    rlimit usual{};
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, nullptr, &usual), 0) << std::strerror(errno);
    const rlimit tight{open_descriptors(relay.pid) + 3, usual.rlim_max};
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

    constexpr int kHogs = 12;
    std::vector<int> hogs;
    for (int i = 0; i < kHogs; ++i) hogs.push_back(connect_to("127.0.0.1", kPort));
    EXPECT_TRUE(board_test::wait_for_output(relay, "Connection not accepted: ", kEventLimit))
        << relay.out;
    for (const int fd : hogs) {
        if (fd >= 0) close(fd);
    }

    // Raise the limit again: everything queued is worked off, and the relay
    // still serves.
    ASSERT_EQ(prlimit(relay.pid, RLIMIT_NOFILE, &usual, nullptr), 0) << std::strerror(errno);
    WsClient c = open_client(Version::Rfc6455);
    sync_clients({&c});
    EXPECT_EQ(waitpid(relay.pid, nullptr, WNOHANG), 0) << relay.err;
    EXPECT_EQ(relay.err.find("Error calling accept()"), std::string::npos) << relay.err;
}

// ------------------------------------------------- writing and history

TEST_F(RelayTest, WithWriteClientsMessagesReachTheDeviceWholeAndInTheirOrder) {
    start_serving_with(
        {"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local", "-w"});
    // Each client sends its messages in one burst, so several share a segment.
    std::vector<WsClient> clients;
    for (Version v : {Version::Rfc6455, Version::Hybi10, Version::Hybi07, Version::Hybi00})
        clients.push_back(open_client(v));
    sync_clients({&clients[0], &clients[1], &clients[2], &clients[3]});

    constexpr int kMessages = 20;
    const auto message = [](size_t client, int n) {
        return "client " + std::to_string(client) + " message " + std::to_string(n) + " " +
               pattern(300) + "\n";
    };
    size_t expected_bytes = 0;
    std::vector<std::thread> senders;
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string frames;
        for (int n = 0; n < kMessages; ++n) {
            frames += relay_test::client_text_frame(clients[i].version, message(i, n));
            expected_bytes += message(i, n).size();
        }
        senders.emplace_back([fd = clients[i].fd, frames] { board_test::send_all(fd, frames); });
    }
    const std::string got =
        device_reads([&](const std::string& g) { return g.size() >= expected_bytes; });
    for (auto& t : senders) t.join();

    ASSERT_EQ(got.size(), expected_bytes);
    std::vector<int> next(clients.size(), 0);
    for (size_t at = 0; at < got.size();) {
        const size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = got.substr(at, end + 1 - at);
        const size_t client = std::stoul(line.substr(std::string("client ").size()));
        ASSERT_LT(client, clients.size()) << line;
        EXPECT_EQ(line, message(client, next[client])) << "messages mixed or out of order";
        ++next[client];
        at = end + 1;
    }
}

// 20 clients that stop reading and one that reads slowly, among readers:
// the readers get every byte in order, the device's writes never wait on the
// relay, and each bad client is cut off with the policy close once it is the
// lag behind. The device writes at about 400 KB/s; the figures are printed.
TEST_F(RelayTest, StalledAndSlowClientsSlowOnlyThemselves) {
    // Under sanitizers and the emulator every send costs many times more:
    // fewer clients and a slower line keep the relay's pace the same share
    // of what the machine can do, so that a busy machine does not turn
    // readers into slow clients.
    const int kStallers = slowed() ? 6 : 20;
    const int kReaders = slowed() ? 8 : 30;
    // Far beyond what a reader falls behind, even under an emulator.
    constexpr size_t kLagKiB = 256;
    constexpr size_t kChunk = 4096;
    // 4 KiB each 10 ms: about 400 KB/s; a quarter of it when slowed.
    const auto kChunkPause = slowed() ? 40ms : 10ms;
    // The relay bounds each client's send buffer itself: a client that
    // stops reading stops taking bytes after that buffer and the lag.
    Child& relay =
        start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h",
                            "local", "--lag", std::to_string(kLagKiB), "--per-address", "64"});
    std::vector<WsClient> stallers;
    for (int i = 0; i < kStallers; ++i)
        stallers.push_back(open_client(Version::Rfc6455, kPort, 4096));
    WsClient slow = open_client(Version::Hybi10, kPort, 4096);
    std::vector<WsClient> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(open_client(Version::Rfc6455));
    std::vector<WsClient*> synced{&slow};
    for (WsClient& r : readers) synced.push_back(&r);
    for (WsClient& st : stallers) synced.push_back(&st);
    sync_clients(synced);

    const std::string stream = pattern((slowed() ? 1 : 2) * 1024 * 1024);
    ASSERT_EQ(fcntl(pty_.master, F_SETFL, O_NONBLOCK), 0);
    std::atomic<size_t> blocked_writes{0};
    std::thread device([&] {
        for (size_t at = 0; at < stream.size();) {
            const ssize_t n =
                write(pty_.master, stream.data() + at, std::min(kChunk, stream.size() - at));
            if (n > 0) {
                at += static_cast<size_t>(n);
                std::this_thread::sleep_for(kChunkPause);
            } else {
                ++blocked_writes;  // the relay did not keep up with the line
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    std::vector<std::string> got(kReaders);
    const auto deadline = Clock::now() + 120s;
    int done = 0;
    size_t slow_read = 0;
    auto next_sip = Clock::now();
    while (done < kReaders && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (WsClient& r : readers) fds.push_back({r.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) > 0) {
            for (int i = 0; i < kReaders; ++i) {
                if ((fds[i].revents & POLLIN) == 0 || got[i].size() == stream.size()) continue;
                readers[i].receive(Clock::now());
                Frame f;
                for (ssize_t used;
                     (used = parse_frame(readers[i].version, readers[i].pending, f)) > 0;) {
                    got[i] += f.text;
                    readers[i].pending.erase(0, static_cast<size_t>(used));
                }
                if (got[i].size() == stream.size()) ++done;
            }
        }
        // The slow client takes a little now and then: about 20 KB/s.
        if (Clock::now() >= next_sip) {
            char sip[2048];
            const ssize_t n = recv(slow.fd, sip, sizeof sip, MSG_DONTWAIT);
            if (n > 0) slow_read += static_cast<size_t>(n);
            next_sip = Clock::now() + 100ms;
        }
    }
    device.join();
    std::printf("device writes that found the line full: %zu\n", blocked_writes.load());
    for (int i = 0; i < kReaders; ++i)
        EXPECT_TRUE(got[i] == stream) << "reader " << i << " got " << got[i].size();
    EXPECT_TRUE(board_test::wait_for_output(relay, "cut off: ", kEventLimit)) << relay.out;
    pump(relay, 500ms);
    EXPECT_EQ(count_of(relay.out, " cut off: "), static_cast<size_t>(kStallers + 1)) << relay.out;
    EXPECT_LT(slow_read, stream.size());
}

// A message larger than what the write queue holds is refused whole: nothing
// of it reaches the device, its sender is closed with 1008, and the stream
// to the others goes on.
TEST_F(RelayTest, AMessageBeyondTheWriteQueueIsRefusedWhole) {
    Child& relay = start_serving_with(
        {"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local", "-w"});
    WsClient writer = open_client(Version::Rfc6455);
    WsClient reader = open_client(Version::Hybi10);
    sync_clients({&writer, &reader});

    const std::string big = pattern(512 * 1024);  // the queue holds 64 KiB
    ASSERT_TRUE(
        board_test::send_all(writer.fd, relay_test::client_text_frame(writer.version, big)));
    EXPECT_TRUE(board_test::wait_for_output(
        relay, "Client text refused: 524288 bytes do not fit in the write queue", kEventLimit))
        << relay.out;
    const std::optional<Frame> closing = writer.next_frame();
    ASSERT_TRUE(closing.has_value());
    EXPECT_TRUE(closing->close);
    EXPECT_EQ(closing->text, std::string("\x03\xf0", 2));  // 1008
    EXPECT_EQ(device_reads([](const std::string& g) { return !g.empty(); }, 500ms), "");
    pty_.send("the stream goes on");
    EXPECT_EQ(next_text(reader), "the stream goes on");
    // A command sent after it reaches the device intact.
    ASSERT_TRUE(
        board_test::send_all(reader.fd, relay_test::client_text_frame(reader.version, "status\n")));
    EXPECT_EQ(device_reads([](const std::string& g) { return g.size() >= 7; }), "status\n");
}

TEST_F(RelayTest, WithoutWriteNothingReachesTheDevice) {
    start_serving();
    WsClient c = open_client(Version::Rfc6455);
    sync_clients({&c});
    ASSERT_TRUE(board_test::send_all(c.fd, relay_test::client_text_frame(c.version, "reboot\n")));
    pty_.send("still read-only");
    EXPECT_EQ(next_text(c), "still read-only");
    EXPECT_EQ(device_reads([](const std::string& g) { return !g.empty(); }, 500ms), "");
}

// Lines of 16 bytes: 64 of them fill a packet cut by size exactly.
std::string numbered_lines(size_t from, size_t count) {
    std::string s;
    char line[17];
    for (size_t i = from; i < from + count; ++i) {
        std::snprintf(line, sizeof line, "line %010zu\n", i);
        s += line;
    }
    return s;
}

// Everything a client receives until its text ends with `last`.
std::string text_until(WsClient& c, std::string_view last,
                       std::vector<size_t>* frame_sizes = nullptr) {
    std::string text;
    while (text.size() < last.size() ||
           text.compare(text.size() - last.size(), last.size(), last) != 0) {
        const auto f = c.next_frame();
        if (!f || f->close) break;
        if (frame_sizes != nullptr) frame_sizes->push_back(f->text.size());
        text += f->text;
    }
    return text;
}

TEST_F(RelayTest, WithHistoryALateClientGetsTheLastPacketsThenTheLiveStream) {
    Child& relay = start_serving_with(
        {"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local", "-r", "4"});
    // The port is read from start-up, with nobody connected.
    ASSERT_TRUE(board_test::wait_for_output(relay, "TTY Service Running\r\n", kEventLimit))
        << relay.out;
    const std::string before = numbered_lines(0, 640);  // 10 KiB: ten packets cut by size
    pty_.send(before);
    {
        // The relay has read it all once the terminal holds none of it.
        const int slave = open(pty_.slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        int queued = 1;
        const auto deadline = Clock::now() + kEventLimit;
        while (ioctl(slave, FIONREAD, &queued) == 0 && queued > 0 && Clock::now() < deadline)
            pump(relay, 20ms);
        close(slave);
        ASSERT_EQ(queued, 0);
        pump(relay, 300ms);  // the last packet on its way into the history
    }

    WsClient early = open_client(Version::Rfc6455);
    for (size_t k = 6; k < 10; ++k)
        EXPECT_EQ(next_text(early), before.substr(k * 1024, 1024)) << "packet " << k;

    // The device keeps writing while a second client joins mid-stream.
    const std::string live = numbered_lines(640, 1280);
    std::thread device([&] { pty_.send(live); });
    WsClient late = open_client(Version::Hybi00);
    device.join();
    const std::string last_line = live.substr(live.size() - 16);
    EXPECT_TRUE(text_until(early, last_line) == live)
        << "the live stream after the replay is not whole";

    std::vector<size_t> sizes;
    const std::string seen = text_until(late, last_line, &sizes);
    const std::string all = before + live;
    ASSERT_FALSE(seen.empty());
    ASSERT_LE(seen.size(), all.size());
    const size_t from = all.size() - seen.size();
    EXPECT_TRUE(seen == all.substr(from))
        << "a packet missing or repeated between replay and live stream";
    EXPECT_EQ(from % 1024, 0u) << "the replay does not start with a whole packet";
}

// ------------------------------------------------------ peers that linger

// What a raw connection gets before the relay closes it (or the limit).
std::string answer_of(int fd, milliseconds limit = kEventLimit) {
    return board_test::recv_until_close(fd, limit);
}

// A connection that the relay may turn away while a place is freed: the first
// one served within the limit.
WsClient open_client_once_room(Version v) {
    const auto deadline = Clock::now() + kEventLimit;
    for (;;) {
        WsClient c;
        c.version = v;
        c.fd = connect_to("127.0.0.1", kPort);
        const std::string response = c.fd >= 0 ? handshake(c, kPort) : "";
        if (response == handshake_response(v, kPort) || Clock::now() >= deadline) {
            EXPECT_EQ(response, handshake_response(v, kPort));
            return c;
        }
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(RelayTest, ConnectionsOverTheCapAreAnsweredBusyAndClosedWithOneLineASecond) {
    Child& relay =
        start({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "9600", "-h", "local", "-c", "2"});
    ASSERT_TRUE(board_test::wait_for_output(relay, "\r\nServer Ready\r\n", kStartLimit))
        << relay.out << relay.err;
    WsClient listed = open_client(Version::Rfc6455);
    const int silent =
        connect_to("127.0.0.1", kPort);  // holds the second place while it says nothing
    ASSERT_GE(silent, 0);

    constexpr int kRefused = 5;
    for (int i = 0; i < kRefused; ++i) {
        const int fd = connect_to("127.0.0.1", kPort);
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) board_test::send_all(fd, handshake_request(Version::Hybi10, kPort));
        EXPECT_EQ(answer_of(fd), "HTTP/1.1 503 Service Unavailable\r\n\r\n") << "connection " << i;
        close(fd);
    }
    pump(relay, 100ms);
    const size_t lines =
        count_of(relay.out, "\r\nConnection not accepted: too many connections\r\n");
    EXPECT_GE(lines, 1u) << relay.out;
    EXPECT_LT(lines, static_cast<size_t>(kRefused)) << "one line per refused connection";

    // A place that comes free is taken again; the listed client never noticed.
    close(silent);
    WsClient late = open_client_once_room(Version::Hybi00);
    sync_clients({&listed, &late});
}

// One address holds at most --per-address connections (32 by default); the
// next gets the 503 of the cap, while another address is served at once.
TEST_F(RelayTest, OneAddressCannotTakeEveryConnection) {
    constexpr int kPerAddress = 32;
    Child& relay = start({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "9600", "-h", "local"});
    ASSERT_TRUE(board_test::wait_for_output(relay, "\r\nServer Ready\r\n", kStartLimit))
        << relay.out << relay.err;
    std::vector<int> held;
    for (int i = 0; i < kPerAddress; ++i) {
        held.push_back(connect_to("127.0.0.1", kPort));
        ASSERT_GE(held.back(), 0);
    }
    const int over = connect_to("127.0.0.1", kPort);
    ASSERT_GE(over, 0);
    EXPECT_EQ(answer_of(over), "HTTP/1.1 503 Service Unavailable\r\n\r\n");
    close(over);
    EXPECT_TRUE(board_test::wait_for_output(
        relay, "Connection not accepted: too many connections from one address", kEventLimit))
        << relay.out;

    WsClient other;
    other.version = Version::Rfc6455;
    other.fd = connect_to("127.0.0.1", kPort, 0, "127.0.0.2");
    ASSERT_GE(other.fd, 0);
    EXPECT_EQ(handshake(other, kPort), handshake_response(other.version, kPort));
    for (const int fd : held) close(fd);
}

TEST_F(RelayTest, CapOptionMustBeAPositiveNumber) {
    for (const char* cap : {"0", "-3", "many", "4097", "12x"}) {
        Child& relay = start(
            {"-s", std::to_string(kPort), "-t", "{tty}", "-b", "9600", "-h", "local", "-c", cap});
        const int status = board_test::wait_exit(relay, kStartLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << cap << ": status " << status;
        EXPECT_NE(relay.err.find("Error: Connection Cap must be a number from 1 to 4096\r\n"),
                  std::string::npos)
            << cap << ": " << relay.err;
    }
    Child& missing =
        start({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "9600", "-h", "local", "-c"});
    board_test::wait_exit(missing, kStartLimit);
    EXPECT_NE(missing.err.find("Error: Connection Cap Value Missing\r\n"), std::string::npos)
        << missing.err;
}

// Sets an environment variable for the relays a test starts.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnvironment() { unsetenv(name_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
};

TEST_F(RelayTest, PeersThatStopHalfwayAreDroppedAndSilentClientsStay) {
    const ScopedEnvironment budget("TTYRELAY_TEST_RECEIVE_BUDGET_MS", "300");
    start_serving();
    WsClient quiet = open_client(Version::Rfc6455);  // says nothing after its handshake
    sync_clients({&quiet});

    const int silent = connect_to("127.0.0.1", kPort);
    const int half_request = connect_to("127.0.0.1", kPort);
    ASSERT_TRUE(board_test::send_all(half_request,
                                     handshake_request(Version::Hybi10, kPort).substr(0, 50)));
    EXPECT_EQ(answer_of(silent), "") << "a connection that never spoke";
    EXPECT_EQ(answer_of(half_request), "") << "a request that stopped";
    close(silent);
    close(half_request);

    for (Version v : {Version::Hybi07, Version::Hybi00}) {
        WsClient stalled = open_client(v);
        const std::string part =
            v == Version::Hybi00 ? std::string("\0stalled", 8) : std::string("\x81\x85\x01", 3);
        ASSERT_TRUE(board_test::send_all(stalled.fd, part));
        const auto f = stalled.next_frame();
        EXPECT_TRUE(f && f->close) << version_name(v) << " client stalled inside a frame";
        drain_client(stalled, kEventLimit);
        EXPECT_TRUE(stalled.ended) << version_name(v);
    }

    // All of that took longer than the budget: the quiet client is still served.
    pty_.send("still here");
    EXPECT_EQ(next_text(quiet), "still here");
}

// A row of /proc/net/tcp: the relay's end of a connection on its port.
struct TcpRow {
    unsigned state = 0;
    unsigned long transmit_queue = 0;  // sent and not yet taken by the peer, or not yet sent
    unsigned long receive_queue = 0;
    unsigned timer = 0;             // 2: the keepalive timer runs
    unsigned long timer_ticks = 0;  // until the timer fires, in hundredths of a second
};

std::vector<TcpRow> relay_connections(int port) {
    std::vector<TcpRow> rows;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // headings
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer;
        in >> slot >> local >> remote >> state >> queues >> timer;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) !=
            static_cast<unsigned long>(port))
            continue;
        TcpRow r;
        r.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
        r.transmit_queue = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        r.receive_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        r.timer = static_cast<unsigned>(std::stoul(timer.substr(0, timer.find(':')), nullptr, 16));
        r.timer_ticks = std::stoul(timer.substr(timer.find(':') + 1), nullptr, 16);
        rows.push_back(r);
    }
    return rows;
}

constexpr unsigned kTcpEstablished = 1;
constexpr unsigned kTcpListen = 0xA;
constexpr unsigned kKeepaliveTimer = 2;
// The relay's first probe comes after a minute of silence, not the system's
// two hours.
constexpr unsigned long kFirstProbeTicks = 60 * 100;

TEST_F(RelayTest, ClientConnectionsAreProbedSoAVanishedPeerIsNoticed) {
    start_serving();
    WsClient c = open_client(Version::Rfc6455);
    WsClient old = open_client(Version::Hybi00);
    sync_clients({&c, &old});
    size_t probed = 0;
    for (const TcpRow& r : relay_connections(kPort)) {
        if (r.state == kTcpListen) continue;
        EXPECT_EQ(r.timer, kKeepaliveTimer) << "a client connection without keepalive";
        EXPECT_LE(r.timer_ticks, kFirstProbeTicks) << "probes on the system's schedule";
        ++probed;
    }
    EXPECT_EQ(probed, 2u);
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// A frame header may announce the largest message and send one byte: the
// relay must not set the whole message's memory aside for it.
// Many connections each sending all but the last byte of a 1 MiB message:
// with -w the texts together stay within their 16 MiB budget (those beyond
// are closed with 1009); without -w they are only checked, and the relay
// does not grow with their size at all. The growth is printed. The
// connections come from ten addresses, as one address holds at most a
// quarter of the budget.
TEST_F(RelayTest, MessagesBeingReceivedStayWithinTheirBudget) {
    constexpr size_t kConnections = 150;
    const char* const sources[] = {"127.0.0.2",  "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                   "127.0.0.6",  "127.0.0.7", "127.0.0.8", "127.0.0.9",
                                   "127.0.0.10", "127.0.0.11"};
    constexpr long kBudgetKib = 16 * 1024;
    constexpr long kSlackKib = 8 * 1024;  // threads, records, socket areas
    const std::string text(1024 * 1024, 'm');
    for (const bool write : {false, true}) {
        const int port = write ? kPort + 1 : kPort;  // each mode a relay of its own
        std::vector<std::string> args{
            "-s",    std::to_string(port), "-t",  "{tty}", "-b", "115200", "-h",
            "local", "--per-address",      "4096"};
        if (write) args.push_back("-w");
        Child& relay = start_serving_with(args);
        std::vector<WsClient> clients;
        for (size_t i = 0; i < kConnections; ++i)
            clients.push_back(
                open_client(Version::Rfc6455, port, 0, sources[i % std::size(sources)]));
        const long connected = resident_kib(relay.pid);
        std::string frame = relay_test::client_text_frame(Version::Rfc6455, text);
        frame.pop_back();  // the message never ends
        // With -w the connections beyond the budget are closed while they send.
        for (WsClient& c : clients) EXPECT_TRUE(board_test::send_all(c.fd, frame) || write);
        const auto deadline = Clock::now() + 60s;
        for (;;) {
            const auto rows = relay_connections(port);
            const bool read = std::all_of(rows.begin(), rows.end(), [](const TcpRow& r) {
                return r.state != kTcpEstablished || r.receive_queue == 0;
            });
            if (read) break;
            ASSERT_LT(Clock::now(), deadline) << "the relay does not read its clients";
            pump(relay, 20ms);
        }
        const long grown = resident_kib(relay.pid) - connected;
        std::printf(
            "[ figure ] %zu connections, 1 MiB - 1 byte each, %s -w: relay grew by %ld KiB\n",
            kConnections, write ? "with" : "without", grown);
        // Sanitizers and the emulator add memory of their own per byte held.
        const bool emulated = !board_test::env_or_fail("BOARD_EMULATOR").empty();
        if (!kSanitized && !emulated) {
            EXPECT_LT(grown, (write ? kBudgetKib : 0) + kSlackKib);
        }
        if (write) {
            EXPECT_TRUE(
                board_test::wait_for_output(relay, "would hold more than 16384 KiB", kEventLimit));
        }
    }
}

TEST_F(RelayTest, AnnouncedButUnsentPayloadsCostLittleMemory) {
    constexpr size_t kConnections = 200;
    constexpr long kAllowedKib = 20 * 1024;
    Child& relay = start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200",
                                       "-h", "local", "--per-address", "4096"});
    const long before = resident_kib(relay.pid);
    std::vector<WsClient> clients;
    for (size_t i = 0; i < kConnections; ++i) clients.push_back(open_client(Version::Rfc6455));
    const long connected = resident_kib(relay.pid);
    // Masked text frame announcing 1 MiB in the 64-bit form, then one byte.
    std::string announce{
        '\x81', static_cast<char>(0x80 | 127), 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 3, 4, 'x'};
    for (WsClient& c : clients) ASSERT_TRUE(board_test::send_all(c.fd, announce));
    // The relay has read them all once nothing waits in its receive queues.
    const auto deadline = Clock::now() + kEventLimit;
    for (;;) {
        const auto rows = relay_connections(kPort);
        const bool read = std::all_of(rows.begin(), rows.end(), [](const TcpRow& r) {
            return r.state != kTcpEstablished || r.receive_queue == 0;
        });
        if (read) break;
        ASSERT_LT(Clock::now(), deadline) << "the relay does not read its clients";
        pump(relay, 20ms);
    }
    const long after = resident_kib(relay.pid);
    std::printf(
        "[ figure ] %zu connections announcing 1 MiB with one byte sent: relay grew by %ld KiB in "
        "all, "
        "%ld KiB of it for the frames\n",
        kConnections, after - before, after - connected);
    EXPECT_LT(after - connected, kAllowedKib);
    const bool emulated = !board_test::env_or_fail("BOARD_EMULATOR").empty();
    if (!kSanitized && !emulated) {
        EXPECT_LT(after - before, kAllowedKib);
    }
}

// ------------------------------------------------ what one client costs others

// Writes `stream` to the device in chunks of 4 KiB every 10 ms, about
// 400 KB/s, and counts the times the line was full: the relay had not read
// what the device said before.
struct PacedDevice {
    size_t waits = 0;
    milliseconds longest_wait{0};
    milliseconds waited{0};
    milliseconds took{0};

    static constexpr size_t kChunk = 4096;
    static constexpr milliseconds kPause{10};

    void write(int master, const std::string& stream) {
        const auto start = Clock::now();
        for (size_t at = 0; at < stream.size();) {
            const ssize_t n =
                ::write(master, stream.data() + at, std::min(kChunk, stream.size() - at));
            if (n > 0) {
                at += static_cast<size_t>(n);
                std::this_thread::sleep_for(kPause);
                continue;
            }
            const auto blocked = Clock::now();
            pollfd p{master, POLLOUT, 0};
            poll(&p, 1, 1000);
            const auto wait = std::chrono::duration_cast<milliseconds>(Clock::now() - blocked);
            ++waits;
            waited += wait;
            longest_wait = std::max(longest_wait, wait);
        }
        took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }
};

// Reads every reader's text until each has `size` bytes or the deadline.
std::vector<std::string> read_streams(std::vector<WsClient>& readers, size_t size,
                                      Clock::time_point deadline) {
    std::vector<std::string> got(readers.size());
    size_t done = 0;
    while (done < readers.size() && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        for (WsClient& r : readers) fds.push_back({r.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (size_t i = 0; i < readers.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0 || got[i].size() >= size) continue;
            readers[i].receive(Clock::now());
            Frame f;
            for (ssize_t used;
                 (used = parse_frame(readers[i].version, readers[i].pending, f)) > 0;) {
                got[i] += f.text;
                readers[i].pending.erase(0, static_cast<size_t>(used));
            }
            if (got[i].size() >= size) ++done;
        }
    }
    return got;
}

// A client joining and resetting in a loop, each time with up to a megabyte
// of history to replay, while the device writes lines at about 400 KB/s: the
// replay is framed without the lock the serial reader takes, so the joins do
// not hold up the device, every steady reader gets every byte, and the
// stream is read about as soon as the device has written it. The figures are
// printed.
TEST_F(RelayTest, ClientsJoiningWithHistoryDoNotHoldUpTheSerialReader) {
    constexpr int kReaders = 3;
    Child& relay = start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200",
                                       "-h", "local", "-r", "1024", "--lines", "--gap", "20",
                                       "--per-address", "64"});
    std::vector<WsClient> readers;
    for (int i = 0; i < kReaders; ++i) readers.push_back(open_client(Version::Rfc6455));
    std::vector<WsClient*> synced;
    for (WsClient& r : readers) synced.push_back(&r);
    sync_clients(synced);
    for (WsClient& r : readers) r.pending.clear();

    // Lines of 16 bytes: a packet each.
    const std::string stream = numbered_lines(0, (slowed() ? 512 : 4096) * 1024 / 16);
    ASSERT_EQ(fcntl(pty_.master, F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> writing{true};
    std::atomic<size_t> joins{0};
    std::thread joiner([&] {
        while (writing.load()) {
            WsClient c;
            c.fd = connect_to("127.0.0.1", kPort);
            if (c.fd < 0 || handshake(c, kPort).empty()) continue;
            c.receive(Clock::now() + 100ms);  // some of the replay
            const linger reset{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ++joins;
        }
    });
    // The console's record of each join and leave (and of each joiner cut
    // off), read as it comes on a thread of its own: a console nobody reads
    // would hold the relay up, and a joiner waiting for its handshake reads
    // nothing.
    std::thread console([&] {
        while (writing.load()) pump(relay, 10ms);
    });
    PacedDevice device;
    const auto start = Clock::now();
    std::thread writer([&] {
        device.write(pty_.master, stream);
        writing = false;
    });
    const std::vector<std::string> got = read_streams(readers, stream.size(), start + 120s);
    const auto read_in = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    writer.join();
    joiner.join();
    console.join();
    std::printf(
        "[ figure ] %zu KiB of lines with %zu joins, each replaying up to 1 MiB: the device "
        "waited %zu times, %lld ms in all, %lld ms at most; it wrote for %lld ms, every reader "
        "had it all after %lld ms\n",
        stream.size() / 1024, joins.load(), device.waits,
        static_cast<long long>(device.waited.count()),
        static_cast<long long>(device.longest_wait.count()),
        static_cast<long long>(device.took.count()), static_cast<long long>(read_in.count()));
    for (int i = 0; i < kReaders; ++i)
        EXPECT_TRUE(got[i] == stream) << "reader " << i << " got " << got[i].size();
    EXPECT_GT(joins.load(), 0u);
    // Generous: a busy machine may be seconds late, but a device held up by
    // the joins takes several times the stream's own length.
    const milliseconds paced = stream.size() / PacedDevice::kChunk * PacedDevice::kPause;
    EXPECT_LT(read_in, (slowed() ? 4 : 2) * paced + 10s) << "paced for " << paced.count() << " ms";
}

// Sixteen connections of one address each send 600 KB of a text that
// announces 1 MiB, then a byte now and then, well within the receive
// budget: the address holds at most a quarter of the write budget (the
// texts beyond are closed with 1009), so that another address's commands
// reach the device whole.
TEST_F(RelayTest, TricklingTextsOfOneAddressLeaveOtherAddressesTheirCommands) {
    constexpr int kTricklers = 16;
    Child& relay = start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200",
                                       "-h", "local", "-w", "--per-address", "64"});
    std::vector<WsClient> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
        WsClient c;
        c.fd = connect_to("127.0.0.1", kPort, 0, "127.0.0.2");
        ASSERT_GE(c.fd, 0);
        ASSERT_EQ(handshake(c, kPort), handshake_response(c.version, kPort));
        tricklers.push_back(std::move(c));
    }
    WsClient commander;
    commander.fd = connect_to("127.0.0.1", kPort, 0, "127.0.0.3");
    ASSERT_GE(commander.fd, 0);
    ASSERT_EQ(handshake(commander, kPort), handshake_response(commander.version, kPort));
    sync_clients({&commander});

    const std::string whole = relay_test::client_text_frame(Version::Rfc6455, pattern(1024 * 1024));
    const size_t started = 14 + 600 * 1000;  // the header with its 64-bit length, then 600 KB
    for (WsClient& c : tricklers) board_test::send_all(c.fd, whole.substr(0, started));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        // A byte every half second: a tenth of the time between them that
        // the field saw, and far within the receive budget.
        for (size_t at = started; trickling.load() && at < whole.size(); ++at) {
            for (WsClient& c : tricklers) send(c.fd, &whole[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 5 && trickling.load(); ++i) std::this_thread::sleep_for(100ms);
        }
    });
    struct StopTrickle {
        std::atomic<bool>& trickling;
        std::thread& trickle;
        ~StopTrickle() {
            trickling = false;
            trickle.join();
        }
    } const stop{trickling, trickle};
    EXPECT_TRUE(board_test::wait_for_output(relay, "from 127.0.0.2 would hold more than 4096 KiB",
                                            kEventLimit))
        << relay.out;

    std::string commands;
    for (int i = 0; i < 5; ++i) {
        const std::string command = "command " + std::to_string(i) + "\n";
        ASSERT_TRUE(board_test::send_all(
            commander.fd, relay_test::client_text_frame(commander.version, command)));
        commands += command;
    }
    EXPECT_EQ(device_reads([&](const std::string& g) { return g.size() >= commands.size(); }),
              commands);
    EXPECT_EQ(relay.out.find("would hold more than 16384 KiB"), std::string::npos) << relay.out;

    // The texts beyond the share were closed with 1009: four of 1 MiB make
    // the share.
    size_t closed = 0;
    for (WsClient& c : tricklers) {
        std::optional<Frame> f;
        do f = c.next_frame(500ms);
        while (f && !f->close);  // the stream's texts before it
        if (!f) continue;
        EXPECT_EQ(f->text, std::string("\x03\xf1", 2));  // 1009
        ++closed;
    }
    EXPECT_GE(closed, static_cast<size_t>(kTricklers - 4));
}

// A client that reads, but slower than the device writes, falls more than
// the lag behind and is cut off; reading on, it gets whole frames, then the
// close frame with the policy status, then the end of the connection. A
// client that reads nothing holds no more of the relay's send buffers than
// their bound, however far the stream runs on.
TEST_F(RelayTest, ACutOffClientReadsItsCloseAndStatusAfterWhatWasOnItsWay) {
    constexpr long kSendBufferBound = 2 * 128 * 1024;  // the relay's, as the kernel counts it
    Child& relay = start_serving_with(
        {"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local", "--lag", "16"});
    WsClient slow = open_client(Version::Rfc6455, kPort, 4096);
    WsClient stalled = open_client(Version::Hybi10, kPort, 4096);
    sync_clients({&slow, &stalled});

    const std::string stream = pattern(1024 * 1024);
    ASSERT_EQ(fcntl(pty_.master, F_SETFL, O_NONBLOCK), 0);
    PacedDevice device;
    std::thread writer([&] { device.write(pty_.master, stream); });
    // About 20 KB/s until the relay says it cut the client off, then as
    // fast as it comes: what it reads meanwhile is its own business.
    std::string got;
    std::optional<Frame> closing;
    unsigned long transmit_queue = 0;
    bool cut = false;
    for (const auto deadline = Clock::now() + 90s;
         !closing && !slow.ended && Clock::now() < deadline;) {
        cut = cut || count_of(relay.out, " cut off: ") >= 2;
        if (!cut) {
            pump(relay, 100ms);
            for (const TcpRow& r : relay_connections(kPort))
                transmit_queue = std::max(transmit_queue, r.transmit_queue);
        }
        char sip[2048];
        const ssize_t n = recv(slow.fd, sip, sizeof sip, cut ? 0 : MSG_DONTWAIT);
        if (n == 0) slow.ended = true;
        if (n > 0) slow.pending.append(sip, static_cast<size_t>(n));
        Frame f;
        for (ssize_t used; (used = parse_frame(slow.version, slow.pending, f)) > 0;) {
            slow.pending.erase(0, static_cast<size_t>(used));
            if (f.close) {
                closing = f;
                break;
            }
            got += f.text;
        }
    }
    writer.join();
    ASSERT_TRUE(closing.has_value()) << "no close after " << got.size() << " bytes";
    EXPECT_EQ(closing->text, std::string("\x03\xf0", 2));  // 1008
    EXPECT_TRUE(stream.compare(0, got.size(), got) == 0) << "a frame followed a cut one";
    EXPECT_LT(got.size(), stream.size());
    drain_client(slow, kEventLimit);
    EXPECT_TRUE(slow.ended) << "the connection went on after the close";
    EXPECT_EQ(slow.pending, "");
    std::printf("[ figure ] largest send queue of a connection that stopped reading: %lu KiB\n",
                transmit_queue / 1024);
    EXPECT_LE(static_cast<long>(transmit_queue), kSendBufferBound);
}

// ----------------------------------------------------------------- signals

TEST_F(RelayTest, InterruptAndTerminateCloseEveryListedClientThenExitWithSuccess) {
    // With -w the port's writer thread runs too: the signal must not reach
    // it, whose default action would end the process without the shutdown.
    const struct {
        int sig;
        const char* says;
        bool writes;
    } cases[] = {{SIGINT, "CTRL-C, exiting...", false},
                 {SIGTERM, "SIGTERM, exiting...", false},
                 {SIGINT, "CTRL-C, exiting...", true},
                 {SIGTERM, "SIGTERM, exiting...", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.writes ? " with -w" : ""));
        std::vector<std::string> args = {
            "-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local"};
        if (c.writes) args.emplace_back("-w");
        Child& relay = start_serving_with(args);
        WsClient modern = open_client(Version::Rfc6455);
        WsClient old = open_client(Version::Hybi00);
        sync_clients({&modern, &old});

        kill(relay.pid, c.sig);
        for (WsClient* client : {&modern, &old}) {
            const auto f = client->next_frame();
            EXPECT_TRUE(f && f->close) << version_name(client->version);
            drain_client(*client, kEventLimit);
            EXPECT_TRUE(client->ended && client->pending.empty()) << version_name(client->version);
        }
        const int status = board_test::wait_exit(relay, kEventLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const size_t at = relay.out.find(c.says);
        ASSERT_NE(at, std::string::npos) << relay.out;
        EXPECT_NE(relay.out.find("Done\r\n", at), std::string::npos) << relay.out;
    }
}

TEST_F(RelayTest, BrokenPipeSignalLeavesItServing) {
    Child& relay = start_serving();
    kill(relay.pid, SIGPIPE);
    WsClient c = open_client(Version::Rfc6455);
    EXPECT_EQ(waitpid(relay.pid, nullptr, WNOHANG), 0) << "the relay ended";
}

TEST_F(RelayTest, SegmentationFaultSignalEndsItWithFailure) {
    crash_expected_ = true;  // sanitizer builds report the signal on their way out
    Child& relay = start_serving();
    WsClient c = open_client(Version::Rfc6455);
    kill(relay.pid, SIGSEGV);
    const int status = board_test::wait_exit(relay, kEventLimit);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reported as success";
    EXPECT_EQ(relay.out.find("CTRL-C"), std::string::npos);
}

// ------------------------------------------------------ who may connect

constexpr const char* kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";

TEST_F(RelayTest, PagesOfAnotherHostAreRefusedUnlessListed) {
    const std::vector<std::string> serial{"-t", "{tty}", "-b", "115200", "-h", "local"};
    const auto with = [&](int port, std::vector<std::string> more) {
        std::vector<std::string> args{"-s", std::to_string(port)};
        args.insert(args.end(), serial.begin(), serial.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    Child& checking = start_serving_with(with(kPort, {}));
    start_serving_with(
        with(kPort + 1, {"--origin", "http://panel.example:8443,https://other.example"}));
    start_serving_with(with(kPort + 2, {"--origin", "any"}));
    const struct {
        int port;
        const char* origin;
        bool allowed;
    } cases[] = {
        {kPort, "", true},  // a program, not a page
        {kPort, "http://localhost", true},
        {kPort, "http://LOCALHOST:8080", true},  // the panel's port is another
        {kPort, "https://localhost", true},
        {kPort, "http://evil.example", false},
        {kPort, "http://localhost.evil.example", false},
        {kPort, "null", false},
        {kPort, "http://panel.example:8443", false},  // listed only where --origin says so
        {kPort + 1, "http://panel.example:8443", true},
        {kPort + 1, "HTTPS://Other.example", true},
        {kPort + 1, "http://panel.example", false},
        {kPort + 1, "http://evil.example", false},
        {kPort + 1, "http://localhost", true},
        {kPort + 2, "http://evil.example", true},
        {kPort + 2, "null", true},
    };
    const std::optional<Version> versions[] = {Version::Rfc6455, Version::Hybi10, Version::Hybi07,
                                               Version::Hybi00, std::nullopt};
    for (const std::optional<Version> v : versions) {
        const char* const name = v ? version_name(*v) : "hixie-75";
        for (const auto& c : cases) {
            if (!v && *c.origin == '\0') continue;  // without an origin it is no hixie-75 upgrade
            const std::string answer = answer_to(request_from(v, c.port, c.origin), c.port);
            if (c.allowed) {
                EXPECT_TRUE(upgraded(answer))
                    << name << " from " << c.origin << " on " << c.port << ": " << answer;
            } else {
                EXPECT_EQ(answer, kForbidden) << name << " from " << c.origin << " on " << c.port;
            }
        }
    }
    EXPECT_TRUE(board_test::wait_for_output(
        checking, "The page's origin \"http://evil.example\" is not", kEventLimit))
        << checking.out;
}

TEST_F(RelayTest, WithAPasswordFileClientsSignInWithCredentialsOrThePanelsSession) {
    PasswordFile users;
    const std::string ann = "ann:" + std::string(kAnnsHash) + "\n";
    users.write(ann);
    Child& relay = start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200",
                                       "-h", "local", "--auth", users.path()});
    const int64_t now = std::time(nullptr);
    const std::string session = session_cookie(users, ann, now + 3600);
    const struct {
        const char* what;
        std::string lines;
        bool admitted;
    } cases[] = {
        {"credentials", kAnn, true},
        {"session", session, true},
        {"session and a wrong password", session + kWrongPassword, true},
        {"nothing", "", false},
        {"wrong password", kWrongPassword, false},
        {"unknown user", kUnknownUser, false},
        {"malformed", "Authorization: Basic !!!\r\n", false},
        {"ended session", session_cookie(users, ann, now - 1), false},
        {"forged session", "Cookie: board_session=YW5u." + std::to_string(now + 60) + ".00\r\n",
         false},
    };
    // Each version from an address of its own, so that the failures of one
    // do not turn the next away.
    const struct {
        Version v;
        const char* from;
    } clients[] = {{Version::Rfc6455, "127.0.0.2"}, {Version::Hybi00, "127.0.0.3"}};
    for (const auto& [v, from] : clients) {
        for (const auto& c : cases) {
            const std::string answer =
                answer_to(request_from(v, kPort, "http://localhost", c.lines), kPort, from);
            if (c.admitted) {
                EXPECT_TRUE(upgraded(answer))
                    << version_name(v) << ", " << c.what << ": " << answer;
            } else {
                EXPECT_EQ(answer, kUnauthorized) << version_name(v) << ", " << c.what;
            }
        }
    }
    // A new password ends the sessions of the old one, from the next
    // connection on.
    users.write("ann:" + std::string(kAnnsOtherHash) + "\n");
    EXPECT_EQ(answer_to(request_from(Version::Rfc6455, kPort, "", session), kPort), kUnauthorized);
    EXPECT_TRUE(upgraded(answer_to(request_from(Version::Rfc6455, kPort, "", kAnn), kPort)))
        << "same password, new hash method";
    EXPECT_EQ(relay.out.find("opensesame"), std::string::npos) << "a password on the console";
}

// A user whose line says watch is let in and sees the stream, but what it
// sends for the device is refused as a text the queue cannot take: nothing
// of it reaches the device, and its sender is closed with 1008.
// --session-key moves the key from beside the password file: a session
// sealed with the key of that file is taken, one sealed with a key where the
// default would be is not.
TEST_F(RelayTest, TheSessionKeyMayBeAFileOfItsOwn) {
    PasswordFile users;
    const std::string ann = "ann:" + std::string(kAnnsHash) + "\n";
    users.write(ann);
    const std::string key_path = users.path() + ".other-key";
    start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h", "local",
                        "--auth", users.path(), "--session-key", key_path});
    const auto key = auth::load_or_create_session_key(key_path);
    ASSERT_TRUE(key.ok());
    const int64_t end = std::time(nullptr) + 3600;
    const std::string own = "Cookie: board_session=" +
                            auth::make_session(*key, auth::parse_users(ann).users.list[0], end) +
                            "\r\n";
    EXPECT_TRUE(upgraded(answer_to(request_from(Version::Rfc6455, kPort, "", own), kPort)));
    // The default's place: made now, another key.
    EXPECT_EQ(answer_to(request_from(Version::Rfc6455, kPort, "", session_cookie(users, ann, end)),
                        kPort),
              kUnauthorized);
    unlink(key_path.c_str());
}

TEST_F(RelayTest, AWatchOnlyUserWatchesButNothingItSendsReachesTheDevice) {
    PasswordFile users;
    users.write("ann:" + std::string(kAnnsHash) + ":watch\n");
    Child& relay = start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200",
                                       "-h", "local", "-w", "--auth", users.path()});
    WsClient watcher;
    watcher.version = Version::Rfc6455;
    watcher.fd = connect_to("127.0.0.1", kPort, 0);
    ASSERT_GE(watcher.fd, 0);
    ASSERT_TRUE(board_test::send_all(watcher.fd, request_from(Version::Rfc6455, kPort, "", kAnn)));
    const auto deadline = Clock::now() + kEventLimit;
    while (watcher.pending.find("\r\n\r\n") == std::string::npos && watcher.receive(deadline)) {
    }
    const size_t end = watcher.pending.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << watcher.pending;
    ASSERT_TRUE(upgraded(watcher.pending.substr(0, end + 4))) << watcher.pending;
    watcher.pending.erase(0, end + 4);
    sync_clients({&watcher});

    ASSERT_TRUE(board_test::send_all(watcher.fd,
                                     relay_test::client_text_frame(watcher.version, "reboot\n")));
    const std::optional<Frame> closing = watcher.next_frame();
    ASSERT_TRUE(closing.has_value());
    EXPECT_TRUE(closing->close);
    EXPECT_EQ(closing->text, std::string("\x03\xf0", 2));  // 1008
    EXPECT_TRUE(
        board_test::wait_for_output(relay, "may only watch: its message of 7 bytes", kEventLimit))
        << relay.out;
    EXPECT_EQ(device_reads([](const std::string& g) { return !g.empty(); }, 500ms), "");
}

TEST_F(RelayTest, FailedSignInsTurnTheAddressAwayForAWhile) {
    PasswordFile users;
    users.write("ann:" + std::string(kAnnsHash) + "\n");
    setenv("BOARD_TEST_SIGN_IN_WINDOW_MS", "1500", 1);
    Child& relay = start_serving_with({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200",
                                       "-h", "local", "--auth", users.path()});
    unsetenv("BOARD_TEST_SIGN_IN_WINDOW_MS");
    const std::string wrong = request_from(Version::Rfc6455, kPort, "", kWrongPassword);
    const std::string right = request_from(Version::Rfc6455, kPort, "", kAnn);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(answer_to(wrong, kPort), kUnauthorized) << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(answer_to(right, kPort), "HTTP/1.1 429 Too Many Requests\r\n\r\n") << i;
    const auto deadline = Clock::now() + kEventLimit;
    std::string answer;
    while (!upgraded(answer = answer_to(right, kPort)) && Clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(upgraded(answer)) << "let in again after the window: " << answer;
    EXPECT_TRUE(
        board_test::wait_for_output(relay, "Too many failed sign-ins from 127.0.0.1", kEventLimit));
    EXPECT_EQ(count_of(relay.out, "Too many failed sign-ins from 127.0.0.1"), 1u) << relay.out;
}

TEST_F(RelayTest, APasswordFileThatCannotBeUsedStopsStartUp) {
    PasswordFile users;
    users.write("# users\nann:" + std::string(kAnnsHash) + "\nbob:$1$x$y\n");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {users.path(), "Can't use the password file " + users.path() +
                           ": line 3: the hash is not of a method taken here ($y$, $6$ or $5$)"},
        {users.path() + ".missing",
         "Can't use the password file " + users.path() + ".missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        Child& relay = start({"-s", std::to_string(kPort), "-t", "{tty}", "-b", "115200", "-h",
                              "local", "--auth", c.path});
        const int status = board_test::wait_exit(relay, kStartLimit);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << relay.out << relay.err;
        EXPECT_NE(relay.err.find(c.message), std::string::npos) << relay.err;
    }
}

}  // namespace
