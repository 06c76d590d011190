// ttyrelay: relays what arrives on a serial port to WebSocket clients.
// Start-up, the listening socket, the accept loop and the shutdown on SIGINT
// or SIGTERM.
#include "bridge/ttyrelay.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/secret_file.h"
#include "bridge/Errors.h"
#include "bridge/Websocket.h"
#include "bridge/admission.h"
#include "bridge/fanout.h"
#include "bridge/history.h"
#include "bridge/threadcache.h"
#include "bridge/ttyport.h"
#include "cli/help_or_version.h"
#include "codec/decimal.h"
#include "mqtt/link.h"
#include "mqtt/settings.h"
#include "net/accept_failure.h"
#include "net/address.h"
#include "net/listener.h"
#include "net/tls.h"

// The listening socket, the serial reader thread and the serial settings it
// reads; the main thread fills the settings before that thread starts.
static int server_socket = -1;
static pthread_t ttythread;
static ttyport_t ttyport;

namespace {

constexpr int kDefaultPort = 8082;
// Ports below 1025 are reserved to privileged services.
constexpr long kMinPort = 1025;
constexpr long kMaxPort = 65535;
// A client thread keeps one 8 KiB receive area on its stack while a message
// arrives; this leaves ample room for its calls.
constexpr size_t kThreadStackSize = 524288;
// The device path must fit the serial settings record with its terminator.
constexpr size_t kPortNameMax = sizeof(ttyport_t::portname) - 1;
// Every connection holds a thread and a descriptor until it ends: past the
// cap, new ones are refused instead of starving the board.
constexpr long kDefaultConnectionCap = 1000;
// Each thread reserves kThreadStackSize of address space: 4096 of them take
// 2 GiB, most of what a 32-bit board has.
constexpr long kMaxConnectionCap = 4096;
// Allocations from this size on (the texts clients send, up to their budget)
// are mappings of their own, given back to the system when freed. Fixed, it
// also keeps the C library from raising the threshold after the first large
// free, which left later texts' freed areas resident in the threads' arenas,
// past the budget.
constexpr int kOwnMappingBytes = 128 * 1024;
// A flood of refused connections prints one line a second, not one each.
constexpr auto kRefusalReportInterval = std::chrono::seconds(1);
// A peer that vanished without a word (cable pulled, laptop switched off) is
// noticed after the idle time plus the unanswered probes: two minutes.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
// Process tests lower the receive budget through this variable (milliseconds)
// to see it at work within seconds; it can only lower it.
constexpr const char* kTestReceiveBudgetVariable = "TTYRELAY_TEST_RECEIVE_BUDGET_MS";

pthread_attr_t thread_attributes;
// Set once the shutdown has begun: the accept loop then stops touching the
// listening socket, which the shutdown closes.
std::atomic<bool> shutting_down{false};
// Connections that hold a service thread; only the accept loop adds to it.
std::atomic<long> open_connections{0};
// Opened on /dev/null and given up only to take a connection and refuse it
// when the descriptors run out, so that the pending ones do not make the
// accept loop spin.
int spare_descriptor = -1;

struct option_values {
    const char* port = nullptr;
    const char* tty = nullptr;
    const char* baud = nullptr;
    const char* host = nullptr;
    bool clients_write = false;         // -w
    const char* history = nullptr;      // -r KiB
    const char* cap = nullptr;          // optional
    const char* lag = nullptr;          // --lag KiB
    const char* write_queue = nullptr;  // --write-queue KiB
    const char* per_address = nullptr;  // --per-address N
    const char* origin = nullptr;       // --origin LIST
    const char* auth = nullptr;         // --auth FILE
    const char* listen = nullptr;       // --listen ADDR
    const char* cert = nullptr;         // --cert FILE
    const char* key = nullptr;          // --key FILE
    const char* frame = nullptr;        // --frame DPS
    const char* flow = nullptr;         // --flow MODE
    bool rs485 = false;                 // --rs485
    bool binary = false;                // --binary
    const char* gap = nullptr;          // --gap MS
    bool lines = false;                 // --lines
    const char* mqtt = nullptr;         // --mqtt URL
    const char* mqtt_topic = nullptr;   // --mqtt-topic PREFIX
    const char* mqtt_buffer = nullptr;  // --mqtt-buffer KiB
    const char* mqtt_auth = nullptr;    // --mqtt-auth FILE
    const char* mqtt_ca = nullptr;      // --mqtt-ca FILE
};

// The long options.
enum LongOption : int {
    kLag = 256,
    kWriteQueue,
    kPerAddress,
    kOrigin,
    kAuth,
    kListen,
    kCert,
    kKey,
    kFrame,
    kFlow,
    kRs485,
    kBinary,
    kGap,
    kLines,
    kMqtt,
    kMqttTopic,
    kMqttBuffer,
    kMqttAuth,
    kMqttCa,
};
constexpr option kLongOptions[] = {
    {"lag", required_argument, nullptr, kLag},
    {"write-queue", required_argument, nullptr, kWriteQueue},
    {"per-address", required_argument, nullptr, kPerAddress},
    {"origin", required_argument, nullptr, kOrigin},
    {"auth", required_argument, nullptr, kAuth},
    {"listen", required_argument, nullptr, kListen},
    {"cert", required_argument, nullptr, kCert},
    {"key", required_argument, nullptr, kKey},
    {"frame", required_argument, nullptr, kFrame},
    {"flow", required_argument, nullptr, kFlow},
    {"rs485", no_argument, nullptr, kRs485},
    {"binary", no_argument, nullptr, kBinary},
    {"gap", required_argument, nullptr, kGap},
    {"lines", no_argument, nullptr, kLines},
    {"mqtt", required_argument, nullptr, kMqtt},
    {"mqtt-topic", required_argument, nullptr, kMqttTopic},
    {"mqtt-buffer", required_argument, nullptr, kMqttBuffer},
    {"mqtt-auth", required_argument, nullptr, kMqttAuth},
    {"mqtt-ca", required_argument, nullptr, kMqttCa},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* kHistoryRange = "History size must be 1 to 1024 KiB";
// Clients' messages waiting for the device: a few seconds of a slow line,
// and the largest message a client may send through it.
constexpr long kDefaultWriteQueueKiB = 64;
constexpr long kMaxWriteQueueKiB = 16384;
// One address may hold this many connections: a few browsers' tabs behind
// one router, far from the cap, so one peer cannot take every connection.
constexpr long kDefaultPerAddress = 32;
constexpr const char* kLagRange = "The lag must be 16 to 16384 KiB";
constexpr const char* kWriteQueueRange = "The write queue must be 1 to 16384 KiB";
constexpr const char* kPerAddressRange = "Connections per address must be a number from 1 to 4096";
constexpr const char* kOriginForm =
    "The origins after --origin must be 'any' or scheme://host[:port], separated by commas";
constexpr const char* kAuthMissing = "The password file must follow --auth";
constexpr const char* kCertAndKey = "--cert FILE and --key FILE go together";
constexpr const char* kFrameForm =
    "The frame after --frame must be data bits 5-8, parity N, E, O, M or S and stop bits 1 "
    "or 2, as in 8N1 or 7E1";
constexpr const char* kFlowForm = "The flow control after --flow must be none, rtscts or xonxoff";
constexpr const char* kGapRange = "The gap after --gap must be 1 to 10000 ms";
// Packets kept while the broker is away: minutes of a busy 115200-baud line.
constexpr long kDefaultMqttBufferKiB = 256;
// An hour of such a line fits in the largest; more would crowd a board's RAM.
constexpr long kMaxMqttBufferKiB = 65536;
constexpr const char* kMqttForm =
    "The broker after --mqtt must be mqtt://host[:port] or mqtts://host[:port]";
constexpr const char* kMqttUserInUrl =
    "Give the broker's user and password in a file (--mqtt-auth FILE), not in the URL: every "
    "user of the board can read a command line";
constexpr const char* kMqttTopicForm =
    "The topic prefix after --mqtt-topic must not be empty, hold + or #, begin with $ or end "
    "with /";
constexpr const char* kMqttBufferRange = "The MQTT buffer must be 1 to 65536 KiB";
constexpr const char* kMqttAuthMissing = "The credentials file must follow --mqtt-auth";
constexpr const char* kMqttCaMissing = "The authorities' file must follow --mqtt-ca";
constexpr const char* kMqttAlone =
    "--mqtt-topic, --mqtt-buffer, --mqtt-auth and --mqtt-ca need --mqtt";
constexpr const char* kMqttCaPlain = "--mqtt-ca is for a broker of mqtts://";

const char* option_error(int option) {
    switch (option) {
        case 's':
            return "Mandatory Server Port Option Missing";
        case 'b':
            return "Mandatory Baudrate Option Missing";
        case 't':
            return "Mandatory TTY Port Name Option Missing";
        case 'h':
            return "Mandatory Host Allow Option Missing";
        case 'r':
            return kHistoryRange;
        case 'c':
            return "Connection Cap Value Missing";
        case kLag:
            return kLagRange;
        case kWriteQueue:
            return kWriteQueueRange;
        case kPerAddress:
            return kPerAddressRange;
        case kOrigin:
            return kOriginForm;
        case kAuth:
            return kAuthMissing;
        case kListen:
            return "Listen Address Missing";
        case kCert:
        case kKey:
            return kCertAndKey;
        case kFrame:
            return kFrameForm;
        case kFlow:
            return kFlowForm;
        case kGap:
            return kGapRange;
        case kMqtt:
            return kMqttForm;
        case kMqttTopic:
            return kMqttTopicForm;
        case kMqttBuffer:
            return kMqttBufferRange;
        case kMqttAuth:
            return kMqttAuthMissing;
        case kMqttCa:
            return kMqttCaMissing;
        default:
            return "Invalid Option";
    }
}

constexpr const char* kHelp =
    "Usage: ttyrelay -s PORT -t DEVICE -b BAUD -h HOSTS [-c MAX] [-w] [-r KIB] [--lag KIB]\n"
    "                [--write-queue KIB] [--per-address N] [--origin LIST] [--auth FILE]\n"
    "                [--listen ADDR] [--cert FILE --key FILE] [--frame DPS] [--flow MODE]\n"
    "                [--rs485] [--binary] [--gap MS] [--lines] [--mqtt URL [--mqtt-topic PREFIX]\n"
    "                [--mqtt-buffer KIB] [--mqtt-auth FILE] [--mqtt-ca FILE]]\n"
    "Relays what arrives on a serial device to WebSocket clients.\n"
    "  -s PORT     TCP port to listen on, 1025-65535 (else 8082)\n"
    "  -t DEVICE   serial device, for example /dev/ttyUSB0\n"
    "  -b BAUD     the line's rate: any standard one from 50 to 4000000, or any other the\n"
    "              device makes (for example 250000); not a number or 0: 9600\n"
    "  -h HOSTS    'foreign' lets pages of any host connect; anything else, localhost only\n"
    "  -c MAX      most connections served at once, 1-4096 (default 1000)\n"
    "  -w          clients may write: each text message goes to the device\n"
    "  -r KIB      keep the last KIB (1-1024) of packets and replay them to each new client;\n"
    "              the device is then read from start-up\n"
    "  --lag KIB   cut off a client that falls more than KIB (16-16384) behind the stream\n"
    "              (default 1024)\n"
    "  --write-queue KIB  with -w, clients' messages waiting for the device, at most KIB\n"
    "              (1-16384, default 64); a message that does not fit is refused whole\n"
    "  --per-address N    most connections from one address, 1-4096 (default 32)\n"
    "  --origin LIST      pages of these origins may connect too: scheme://host[:port],\n"
    "              comma-separated, or 'any' for every page; by default only pages of\n"
    "              the host a client asks for (programs, which send no origin, always)\n"
    "  --auth FILE        clients must sign in: Basic credentials or the panel's session,\n"
    "              checked against FILE (lines user:hash, as openssl passwd -6 writes)\n"
    "  --listen ADDR      listen on this IPv4 or IPv6 address only (default every IPv4\n"
    "              address); :: serves IPv6 and IPv4 where the system allows\n"
    "  --cert FILE --key FILE  speak only TLS (wss://) with this PEM certificate (with its\n"
    "              chain) and key; SIGHUP loads them again for new clients\n"
    "  --frame DPS        data bits 5-8, parity N, E, O, M or S, stop bits 1 or 2\n"
    "              (default 8N1; 7E1 for many meters)\n"
    "  --flow MODE        flow control: none (default), rtscts or xonxoff\n"
    "  --rs485            the driver's RS-485 mode: RTS is raised while sending\n"
    "  --binary           packets go out as binary messages of the raw bytes; with -w\n"
    "              clients' binary messages go to the device too\n"
    "  --gap MS           the silence that ends a packet, 1-10000 ms (default 500)\n"
    "  --lines            a packet also ends after each line feed: one message per line\n"
    "  --mqtt URL         publish every packet to an MQTT broker too: mqtt://host[:port]\n"
    "              (1883) or mqtts://host[:port] (8883); the device is then read from\n"
    "              start-up; PREFIX/status says online or offline (retained), and with\n"
    "              -w the messages of PREFIX/tx go to the device\n"
    "  --mqtt-topic PREFIX  the topics' prefix (default board/HOSTNAME): packets go to\n"
    "              PREFIX/rx\n"
    "  --mqtt-buffer KIB  packets kept while the broker is away, 1-65536 (default 256);\n"
    "              past it the oldest are dropped\n"
    "  --mqtt-auth FILE   the broker's user and password: one line user:password\n"
    "  --mqtt-ca FILE     the authorities (PEM) that sign an mqtts:// broker's\n"
    "              certificate (default: the system's)\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n"
    "All four of -s, -t, -b and -h are required.\n";

option_values read_options(int argc, char** argv) {
    // Program name plus the four mandatory options with their values; the
    // optional -c comes on top.
    constexpr int kRequiredArgs = 9;
    if (argc < kRequiredArgs) Error_Quit_Options("Too few options");
    option_values v;
    for (int c; (c = getopt_long(argc, argv, "s:t:b:h:c:wr:", kLongOptions, nullptr)) != -1;) {
        switch (c) {
            case 's':
                v.port = optarg;
                break;
            case 't':
                v.tty = optarg;
                break;
            case 'b':
                v.baud = optarg;
                break;
            case 'h':
                v.host = optarg;
                break;
            case 'c':
                v.cap = optarg;
                break;
            case 'w':
                v.clients_write = true;
                break;
            case 'r':
                v.history = optarg;
                break;
            case kLag:
                v.lag = optarg;
                break;
            case kWriteQueue:
                v.write_queue = optarg;
                break;
            case kPerAddress:
                v.per_address = optarg;
                break;
            case kOrigin:
                v.origin = optarg;
                break;
            case kAuth:
                v.auth = optarg;
                break;
            case kListen:
                v.listen = optarg;
                break;
            case kCert:
                v.cert = optarg;
                break;
            case kKey:
                v.key = optarg;
                break;
            case kFrame:
                v.frame = optarg;
                break;
            case kFlow:
                v.flow = optarg;
                break;
            case kRs485:
                v.rs485 = true;
                break;
            case kBinary:
                v.binary = true;
                break;
            case kGap:
                v.gap = optarg;
                break;
            case kLines:
                v.lines = true;
                break;
            case kMqtt:
                v.mqtt = optarg;
                break;
            case kMqttTopic:
                v.mqtt_topic = optarg;
                break;
            case kMqttBuffer:
                v.mqtt_buffer = optarg;
                break;
            case kMqttAuth:
                v.mqtt_auth = optarg;
                break;
            case kMqttCa:
                v.mqtt_ca = optarg;
                break;
            default:
                Error_Quit_Options(option_error(optopt));
        }
    }
    if (v.port == nullptr || v.tty == nullptr || v.baud == nullptr || v.host == nullptr) {
        Error_Quit_Options("Unknown parameter setup error");
    }
    if (std::strlen(v.tty) > kPortNameMax) Error_Quit_Options("TTY Port Name too long");
    return v;
}

int server_port(const char* text) {
    const int64_t port = leading_decimal(text);
    if (port >= kMinPort && port <= kMaxPort) return static_cast<int>(port);
    std::fputs("\r\nServer port out of range, using default port.", stdout);
    return kDefaultPort;
}

// An optional option's decimal value, from `min` to `max`, or `absent`
// without the option; anything else ends the program with `error`.
long option_value_or_quit(const char* text, long absent, long min, long max, const char* error) {
    if (text == nullptr) return absent;
    const auto n = parse_decimal(text, static_cast<uint64_t>(min), static_cast<uint64_t>(max));
    if (!n) Error_Quit_Options(error);
    return static_cast<long>(*n);
}

// The relay's settings beyond the four mandatory ones.
struct Limits {
    std::size_t history_bytes;  // 0 without -r
    long cap;
    std::size_t lag_bytes;
    std::size_t write_queue_bytes;
    long per_address;
};

Limits limits_or_quit(const option_values& v) {
    constexpr long kKiB = 1024;
    return {
        static_cast<std::size_t>(
            option_value_or_quit(v.history, 0, 1, relay::HISTORY_MAX_KIB, kHistoryRange) * kKiB),
        option_value_or_quit(v.cap, kDefaultConnectionCap, 1, kMaxConnectionCap,
                             "Connection Cap must be a number from 1 to 4096"),
        static_cast<std::size_t>(option_value_or_quit(v.lag, relay::fanout::kDefaultLagKiB,
                                                      relay::fanout::kMinLagKiB,
                                                      relay::fanout::kMaxLagKiB, kLagRange) *
                                 kKiB),
        static_cast<std::size_t>(option_value_or_quit(v.write_queue, kDefaultWriteQueueKiB, 1,
                                                      kMaxWriteQueueKiB, kWriteQueueRange) *
                                 kKiB),
        option_value_or_quit(v.per_address, kDefaultPerAddress, 1, kMaxConnectionCap,
                             kPerAddressRange),
    };
}

void apply_test_receive_budget() {
    const char* const text = std::getenv(kTestReceiveBudgetVariable);
    if (text == nullptr) return;
    const int64_t ms = leading_decimal(text);
    if (ms > 0 && ms < relay::kReceiveBudget.count())
        relay::websocket_receive_budget = std::chrono::milliseconds(ms);
}

// Each client holds a descriptor: the usual soft limit of 1024 would run out
// before the connection cap does.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void reserve_spare_descriptor() { spare_descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The line's rate; a value that is no rate (not a number, 0, beyond what
// the kernel's rate field holds) warns and keeps the default.
uint32_t baudrate_or_default(const char* text) {
    const int64_t rate = leading_decimal(text);
    if (rate > 0 && rate <= UINT32_MAX) return static_cast<uint32_t>(rate);
    std::fputs("\r\nBaudrate invalid, using default.", stdout);
    return kDefaultRate;
}

// The line settings beyond the rate; a malformed value ends the program
// with its usage.
LineSettings line_or_quit(const option_values& v) {
    LineSettings line;
    line.rate = baudrate_or_default(v.baud);
    if (v.frame != nullptr) {
        const std::optional<Frame> frame = parse_frame(v.frame);
        if (!frame) Error_Quit_Options(kFrameForm);
        line.frame = *frame;
    }
    if (v.flow != nullptr) {
        const std::optional<FlowControl> flow = parse_flow(v.flow);
        if (!flow) Error_Quit_Options(kFlowForm);
        line.flow = *flow;
    }
    line.rs485 = v.rs485;
    return line;
}

PacketRules packets_or_quit(const option_values& v) {
    return {
        std::chrono::milliseconds(option_value_or_quit(v.gap, kDefaultGap.count(), kMinGap.count(),
                                                       kMaxGap.count(), kGapRange)),
        v.lines,
        v.binary,
    };
}

// Opens the device once with its settings, so that a device that is not
// there or refuses them stops the relay now rather than fail every client
// later; the rate the line runs at.
uint32_t probe_serial_device(const char* path, const LineSettings& line) {
    const PortOpening opened = ttyport_open(path, line);
    const std::string reason = std::strerror(opened.error);
    const std::string cause = std::string(path) + ": " + reason;
    switch (opened.fault) {
        case PortFault::kNone:
            break;
        case PortFault::kOpen:
            if (opened.error == EACCES || opened.error == EPERM)
                Error_Quit("TTY serial port not found!",
                           cause +
                               "; the relay's user may not open it: add that user to the "
                               "device's group (ls -l shows it, usually dialout)");
            if (opened.error == ENOENT)
                Error_Quit("TTY serial port not found!",
                           cause + "; check the path, and that the adapter is plugged in");
            Error_Quit("TTY serial port not found!", cause);
        case PortFault::kNotTerminal:
            Error_Quit("TTY serial port is not a terminal!",
                       cause + "; give the path of a serial device, such as /dev/ttyUSB0");
        case PortFault::kAttributes:
            Error_Quit(("TTY serial port refuses its settings: " + reason).c_str());
        case PortFault::kRate:
            Error_Quit(("TTY serial port refuses the rate of " + std::to_string(line.rate) +
                        " baud: " + reason)
                           .c_str());
        case PortFault::kRs485:
            Error_Quit(("TTY serial port has no RS-485 mode (--rs485): " + reason).c_str());
    }
    ttyport_close(opened.fd);
    return opened.rate;
}

// The origins allowed besides the requested host's; a malformed list ends
// the program with its usage.
auth::OriginPolicy origins_or_quit(const char* list) {
    if (list == nullptr) return {};
    auto policy = auth::parse_origin_list(list);
    if (!policy) Error_Quit_Options(kOriginForm);
    return *policy;
}

// The sign-in gate of --auth, read at start-up, or null without it. A file
// that cannot be used ends the program, naming the file and the line.
auth::Gate* gate_or_quit(const char* path) {
    if (path == nullptr) return nullptr;
    static auth::Gate gate(path);
    if (!gate.users.start_error().empty()) Error_Quit(gate.users.start_error().c_str());
    if (!gate.ok()) Error_Quit("Couldn't map the memory that sign-ins share.");
    if (!gate.users.start_warning().empty())
        std::printf("\r\n%s", gate.users.start_warning().c_str());
    return &gate;
}

// The broker's user and password, from the file of --mqtt-auth; a file that
// cannot be used ends the program. The text is wiped once read.
mqtt::Credentials credentials_or_quit(const char* path) {
    const std::string failure = std::string("Can't use the MQTT credentials file ") + path + ": ";
    auth::SecretFile file = auth::read_secret_file(path);
    if (file.error != 0) Error_Quit((failure + std::strerror(file.error)).c_str());
    std::optional<mqtt::Credentials> credentials = mqtt::parse_credentials(file.text);
    OPENSSL_cleanse(file.text.data(), file.text.size());
    if (!credentials) Error_Quit((failure + "its first line must be user:password").c_str());
    if (file.others_may_read())
        std::printf(
            "\r\nWarning: other users can read the MQTT credentials file %s; make it readable "
            "by the relay only (chmod o-rwx)",
            path);
    return std::move(*credentials);
}

// The topics' prefix without --mqtt-topic: board/ and the board's name.
std::string default_topic_prefix() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "board/ttyrelay";
    return std::string("board/") + name;
}

// The broker link's settings, or nothing without --mqtt; a malformed value
// ends the program with its usage.
std::optional<mqtt::LinkSettings> broker_or_quit(const option_values& v) {
    if (v.mqtt == nullptr) {
        if (v.mqtt_topic != nullptr || v.mqtt_buffer != nullptr || v.mqtt_auth != nullptr ||
            v.mqtt_ca != nullptr)
            Error_Quit_Options(kMqttAlone);
        return std::nullopt;
    }
    mqtt::LinkSettings settings;
    const std::optional<mqtt::BrokerUrl> url = mqtt::parse_broker_url(v.mqtt);
    if (!url) Error_Quit_Options(std::strchr(v.mqtt, '@') != nullptr ? kMqttUserInUrl : kMqttForm);
    settings.broker = *url;
    settings.topic_prefix = v.mqtt_topic != nullptr ? v.mqtt_topic : default_topic_prefix();
    if (!mqtt::topic_prefix_valid(settings.topic_prefix)) Error_Quit_Options(kMqttTopicForm);
    settings.buffer_bytes =
        static_cast<std::size_t>(option_value_or_quit(v.mqtt_buffer, kDefaultMqttBufferKiB, 1,
                                                      kMaxMqttBufferKiB, kMqttBufferRange) *
                                 1024);
    if (v.mqtt_ca != nullptr && !url->tls) Error_Quit_Options(kMqttCaPlain);
    if (v.mqtt_ca != nullptr) settings.ca_file = v.mqtt_ca;
    if (v.mqtt_auth != nullptr) {
        settings.credentials = credentials_or_quit(v.mqtt_auth);
        settings.credentials_file = v.mqtt_auth;
    }
    if (v.clients_write) settings.write_sink = ttyport_write_message;
    return settings;
}

void make_broker_link_or_quit(mqtt::LinkSettings settings) {
    const std::optional<std::string> error = mqtt::make_link(std::move(settings));
    if (error) Error_Quit(("Can't publish to the MQTT broker: " + *error).c_str());
}

void print_line(uint32_t rate_in_use) {
    const LineSettings& line = ttyport.line;
    std::printf("\r\n\tTTY Port Baudrate: %u", rate_in_use);
    if (rate_in_use != line.rate) std::printf(" (the nearest the device makes to %u)", line.rate);
    std::printf("\r\n\tTTY Port Frame: %s", frame_name(line.frame).c_str());
    std::printf("\r\n\tTTY Port Flow Control: %s", std::string(flow_name(line.flow)).c_str());
    if (line.rs485) std::printf("\r\n\tTTY Port RS-485: on");
    const PacketRules& packets = ttyport.packets;
    std::printf("\r\n\tPackets: %s, ending at a %lld ms pause%s",
                packets.binary ? "binary" : "text", static_cast<long long>(packets.gap.count()),
                packets.lines ? " or a line feed" : "");
}

void print_broker(const mqtt::LinkSettings& broker) {
    const std::string& prefix = broker.topic_prefix;
    std::printf("\r\n\tMQTT Broker: %s, topics %s/rx, %s/status%s%s, buffer %zu KiB",
                mqtt::broker_url_text(broker.broker).c_str(), prefix.c_str(), prefix.c_str(),
                broker.write_sink != nullptr ? (" and " + prefix + "/tx").c_str() : "",
                broker.credentials ? (", user of " + broker.credentials_file).c_str() : "",
                broker.buffer_bytes / 1024);
}

void print_setup(int port, int hosttype, std::size_t history_bytes, uint32_t rate_in_use,
                 const option_values& options, const std::optional<mqtt::LinkSettings>& broker) {
    std::printf("\r\n<<< Setup >>>\r\n\tServer Port: %d", port);
    if (options.listen != nullptr) std::printf("\r\n\tListen Address: %s", options.listen);
    std::printf("\r\n\tHost Type: %s", hosttype != 0 ? "Foreign Allowed" : "Local Only");
    std::printf("\r\n\tTTY Port: %s", ttyport.portname);
    print_line(rate_in_use);
    if (ttyport.clients_write) std::printf("\r\n\tClients May Write: yes");
    if (relay::history_enabled()) std::printf("\r\n\tHistory: %zu KiB", history_bytes / 1024);
    std::printf("\r\n\tOrigins: %s",
                options.origin != nullptr ? options.origin : "the requested host's");
    if (options.auth != nullptr) std::printf("\r\n\tSign-In: %s", options.auth);
    if (options.cert != nullptr) std::printf("\r\n\tTLS Certificate: %s", options.cert);
    if (broker) print_broker(*broker);
    std::fflush(stdout);
}

// Has the kernel probe a connection that stays silent, so that a peer gone
// without a word ends it; a browser's system answers the probes by itself.
// Set on the listening socket, the options pass to every accepted one.
void keep_alive(int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds,
               sizeof kKeepAliveIdleSeconds);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
               sizeof kKeepAliveIntervalSeconds);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

void open_listening_socket(std::string_view address, int port) {
    const net::Listener listener = net::open_listener(address, static_cast<uint16_t>(port));
    if (listener.fd < 0 && listener.error == 0) Error_Quit(listener.failure.c_str());
    if (listener.fd < 0) {
        // The relay refuses ports below 1025 itself: no capability to name.
        const net::ListenFixes fixes{
            .port_option = "-s", .program = "ttyrelay", .program_file = {}};
        Error_Quit(
            listener.failure.c_str(),
            net::listen_failure_cause(listener.error, address, static_cast<uint16_t>(port), fixes));
    }
    server_socket = listener.fd;
    keep_alive(server_socket);
}

// Every thread inherits the blocked stop signals, so only the waiting thread
// takes them; SIGPIPE is ignored so that a send to a vanished peer only fails.
// SIGTERM is how service managers stop a service: it gets the same orderly
// shutdown as Ctrl-C.
// The signals the signal thread takes: the stop signals, and SIGHUP when
// the relay speaks TLS (otherwise SIGHUP keeps its default: it ends the
// relay, as it always did).
sigset_t block_signals(bool reload_on_hangup) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (reload_on_hangup) sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// The certificate and key files of --cert and --key, for SIGHUP.
const char* certificate_file = nullptr;
const char* key_file = nullptr;

// Loads the pair for new clients; a pair that fails to load leaves the
// one in use, and says why.
void reload_tls() {
    const net::TlsLoad load = net::load_tls(certificate_file, key_file);
    if (load.context == nullptr) {
        std::printf("\r\nSIGHUP: keeping the certificate in use. %s\r\n", load.error.c_str());
    } else {
        relay::websocket_set_tls(load.context);
        std::printf("\r\nSIGHUP: new clients get the certificate of %s\r\n", certificate_file);
        if (!load.warning.empty()) std::printf("%s\r\n", load.warning.c_str());
    }
    std::fflush(stdout);
}

// The pair at start-up; one that cannot be used ends the relay.
void start_tls_or_quit(const option_values& v) {
    if ((v.cert == nullptr) != (v.key == nullptr)) Error_Quit_Options(kCertAndKey);
    if (v.cert == nullptr) return;
    certificate_file = v.cert;
    key_file = v.key;
    const net::TlsLoad load = net::load_tls(v.cert, v.key);
    if (load.context == nullptr) Error_Quit(load.error.c_str());
    if (!load.warning.empty()) std::printf("\r\n%s", load.warning.c_str());
    relay::websocket_set_tls(load.context);
}

// The orderly shutdown runs on a thread of its own rather than in a signal
// handler: it takes the list mutex and sends, which a handler that
// interrupted the mutex's holder would deadlock on.
[[noreturn]] void shut_down(int sig) {
    shutting_down.store(true);
    std::fputs(sig == SIGTERM ? "SIGTERM, exiting..." : "CTRL-C, exiting...", stdout);
    relay::websocket_cleanup();
    std::fflush(stdout);
    mqtt::stop_link();
    close(server_socket);
    std::fputs("Done\r\n", stdout);
    std::fflush(stdout);
    // The other threads may still be reading their records: end the process
    // without running destructors or releasing anything.
    _exit(0);
}

void* await_stop_signal(void* args) {
    const auto* set = static_cast<const sigset_t*>(args);
    for (;;) {
        int sig = 0;
        sigwait(set, &sig);  // fails only for an invalid set
        if (sig != SIGHUP) shut_down(sig);
        reload_tls();
    }
}

void start_thread(pthread_t* thread, void* (*run)(void*), void* args, const char* failure) {
    if (pthread_create(thread, &thread_attributes, run, args) != 0) {
        close(server_socket);
        Error_Quit(failure);
    }
}

void report(const char* what, int err) {
    std::printf("\r\n%s: %s\r\n", what, std::strerror(err));
    std::fflush(stdout);
}

// At most one line a second, however many connections are turned away.
void report_not_accepted(const char* why) {
    using clock = std::chrono::steady_clock;
    static clock::time_point last_report;  // the accept loop's own
    static bool reported = false;
    const auto now = clock::now();
    if (reported && now - last_report < kRefusalReportInterval) return;
    reported = true;
    last_report = now;
    std::printf("\r\nConnection not accepted: %s\r\n", why);
    std::fflush(stdout);
}

void report_not_accepted_error(int err) { report_not_accepted(std::strerror(err)); }

// Answers an accepted connection that will not be served and closes it at
// once, from the accept loop: it gets no thread.
void refuse_connection(int sock, const char* why) {
    // Bytes the client sent already would turn the close into a reset, which
    // may cost it the status line; one receive takes a request's worth.
    char discarded[4096];
    recv(sock, discarded, sizeof discarded, MSG_DONTWAIT);
    const std::size_t length = std::strlen(relay::refusals::kServiceUnavailable);
    send(sock, relay::refusals::kServiceUnavailable, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(sock);
    report_not_accepted(why);
}

void handle_accept_failure(int err) {
    if (shutting_down.load()) {
        for (;;) pause();  // the shutdown thread ends the process
    }
    if (!net::ride_out_accept_failure(err, report_not_accepted_error)) {
        close(server_socket);
        Error_Quit("Error calling accept()");
    }
}

// The connections of each peer address; the accept loop counts them in,
// service threads out. At most one entry per open connection.
std::mutex addresses_lock;
std::map<net::PeerAddress, long> connections_of;

// Counts a connection from `address` in, unless it has `limit` already.
bool count_in(const net::PeerAddress& address, long limit) {
    const std::lock_guard guard(addresses_lock);
    long& count = connections_of[address];
    if (count >= limit) return false;
    ++count;
    return true;
}

void count_out(const net::PeerAddress& address) {
    const std::lock_guard guard(addresses_lock);
    const auto found = connections_of.find(address);
    if (found != connections_of.end() && --found->second == 0) connections_of.erase(found);
}

// A client's service thread, counted among the open connections and its
// address's until it ends (also when it is cancelled).
void* serve_counted_client(void* client) {
    struct Uncount {
        net::PeerAddress address;
        ~Uncount() {
            count_out(address);
            open_connections.fetch_sub(1);
        }
    } const uncount{static_cast<relay::ws_client*>(client)->peer_address};
    return relay::websocket_service(client);
}

// Hands an accepted connection to a service thread of its own; a connection
// that cannot get its record or thread is closed and the server goes on.
void start_client(int sock, const sockaddr_storage& peer, const net::PeerAddress& address, int port,
                  int hostallow) {
    relay::ws_client* const client = relay::websocket_client_new(sock, peer, port, hostallow);
    if (client == nullptr) {
        close(sock);
        count_out(address);
        report("Connection closed, no memory for its record", ENOMEM);
        return;
    }
    open_connections.fetch_add(1);
    const int err = start_on_cached_thread(&thread_attributes, serve_counted_client, client);
    if (err != 0) {
        count_out(address);
        open_connections.fetch_sub(1);
        relay::websocket_close(
            client);  // never serviced: no close frame, just the connection and records
        report("Connection closed, no thread for it", err);
    }
}

// Out of descriptors (accept fails at once then, pending connection or not):
// the spare one makes room to take the next connection. It is served when a
// descriptor has come free meanwhile, so that the spare could be opened
// again, and refused otherwise; -1 when there is nothing to serve.
int accept_with_spare_descriptor(sockaddr_storage& peer) {
    close(spare_descriptor);
    socklen_t len = sizeof peer;
    const int sock = accept(server_socket, reinterpret_cast<sockaddr*>(&peer), &len);
    const int err = errno;
    reserve_spare_descriptor();
    if (sock < 0) {
        handle_accept_failure(err);
        return -1;
    }
    if (spare_descriptor < 0) {
        refuse_connection(sock, std::strerror(EMFILE));
        reserve_spare_descriptor();
        return -1;
    }
    return sock;
}

// The next connection to serve; -1 when accept failed or the connection was
// refused for want of descriptors.
int accept_connection(sockaddr_storage& peer) {
    socklen_t len = sizeof peer;
    const int sock = accept(server_socket, reinterpret_cast<sockaddr*>(&peer), &len);
    if (sock >= 0) return sock;
    const int err = errno;
    if (err == EMFILE && spare_descriptor >= 0 && !shutting_down.load())
        return accept_with_spare_descriptor(peer);
    handle_accept_failure(err);
    return -1;
}

[[noreturn]] void accept_clients(int port, int hostallow, long cap, long per_address) {
    for (;;) {
        sockaddr_storage peer{};
        const int sock = accept_connection(peer);
        if (sock < 0) continue;
        if (open_connections.load() >= cap) {
            refuse_connection(sock, "too many connections");
            continue;
        }
        const net::PeerAddress address = net::peer_address_of(peer);
        if (!count_in(address, per_address)) {
            refuse_connection(sock, "too many connections from one address");
            continue;
        }
        start_client(sock, peer, address, port, hostallow);
    }
}

}  // namespace

void Error_Quit(const char* msg) {
    std::fprintf(stderr, "\r\nttyrelay: %s\n", msg);
    std::exit(1);
}

void Error_Quit(const char* msg, const std::string& cause) {
    std::fprintf(stderr, "\r\nttyrelay: %s\nttyrelay: %s\n", msg, cause.c_str());
    std::exit(1);
}

void Error_Quit_Options(const char* msg) {
    std::fprintf(
        stderr,
        "Usage:\r\nttyrelay -s [Server Port] -t [TTY Name] -b [Baudrate] -h [local | foreign]\r\n"
        "Error: %s\r\n",
        msg);
    std::exit(1);
}

int main(int argc, char** argv) {
    // --help and --version count only on their own: any longer command line
    // keeps the option rules, in which "-h" is the host option.
    if (argc == 2) exit_if_help_or_version(argv[1], "ttyrelay", kHelp);
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    std::fputs("\rSerial Port Websocket Server - Version 1.1", stdout);
    std::fputs("\r\nRelays a serial port to WebSocket clients\r\n", stdout);
    std::fflush(stdout);

    const option_values options = read_options(argc, argv);
    const int port = server_port(options.port);
    ttyport.line = line_or_quit(options);
    ttyport.packets = packets_or_quit(options);
    const int hosttype = std::strcmp(options.host, "foreign") == 0 ? 1 : 0;
    const Limits limits = limits_or_quit(options);
    const std::size_t history_bytes = limits.history_bytes;
    std::optional<mqtt::LinkSettings> broker = broker_or_quit(options);
    apply_test_receive_budget();
    std::fflush(stdout);

    // Before the first thread (the port's writer with -w): a thread made
    // earlier would not block the stop signals and could take one with its
    // default action, ending the process without the orderly shutdown.
    sigset_t stop_signals = block_signals(options.cert != nullptr);
    const uint32_t rate_in_use = probe_serial_device(options.tty, ttyport.line);
    std::memcpy(ttyport.portname, options.tty, std::strlen(options.tty) + 1);
    ttyport.clients_write = options.clients_write;
    // Neither the history nor the broker may miss what the device says while
    // no client watches.
    ttyport.always_open = history_bytes > 0 || broker.has_value();
    relay::history_set_capacity(history_bytes);
    relay::fanout::set_lag(limits.lag_bytes);
    if (options.clients_write) ttyport_start_writer(limits.write_queue_bytes);
    if (options.clients_write) relay::websocket_set_text_sink(ttyport_write_message);
    if (options.clients_write) relay::websocket_set_request_sink(ttyport_request);
    if (options.binary) relay::websocket_send_binary();
    relay::admission_configure(origins_or_quit(options.origin), gate_or_quit(options.auth));
    start_tls_or_quit(options);
    print_setup(port, hosttype, history_bytes, rate_in_use, options, broker);
    // Before the signal thread, whose shutdown stops the link.
    if (broker) make_broker_link_or_quit(std::move(*broker));

    raise_descriptor_limit();
    reserve_spare_descriptor();
    open_listening_socket(options.listen != nullptr ? options.listen : net::kEveryIPv4Address,
                          port);
    pthread_attr_init(&thread_attributes);
    pthread_attr_setdetachstate(&thread_attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&thread_attributes, kThreadStackSize);
    relay::websocket_init();

    pthread_t signal_thread;
    start_thread(&signal_thread, await_stop_signal, &stop_signals, "Error creating signal thread");
    // Before the threads that print (the serial reader at once when the port
    // stays open from start-up, the broker link), whose first lines would
    // otherwise run into the setup block.
    std::fputs("\r\nServer Ready\r\n", stdout);
    std::fflush(stdout);
    if (broker) mqtt::start_link();
    start_thread(&ttythread, tty_service, &ttyport, "Error creating TTY thread");
    accept_clients(port, hosttype, limits.cap, limits.per_address);
}
