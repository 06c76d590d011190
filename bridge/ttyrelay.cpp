// ttyrelay: relays what arrives on a serial port to WebSocket clients.
// Start-up, the listening socket, the accept loop and the shutdown on SIGINT
// or SIGTERM.
#include "bridge/ttyrelay.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/secret_file.h"
#include "base/console.h"
#include "base/thread.h"
#include "bridge/Websocket.h"
#include "bridge/admission.h"
#include "bridge/fanout.h"
#include "bridge/history.h"
#include "bridge/threadcache.h"
#include "bridge/writer.h"
#include "cli/help_or_version.h"
#include "cli/relay_options.h"
#include "codec/decimal.h"
#include "entry/startup.h"
#include "mqtt/link.h"
#include "mqtt/settings.h"
#include "net/accept_failure.h"
#include "net/address.h"
#include "net/listener.h"
#include "net/tls.h"
#include "serial/ttyport.h"
#include "websocket/Errors.h"

// The listening socket and the serial settings the reader thread reads; the
// main thread fills the settings before that thread starts.
static int server_socket = -1;
static ttyport_t ttyport;

namespace {

namespace console = base::console;
using cli::relay::Options;

// The options' ranges are the relay's own units' limits.
static_assert(cli::relay::kMaxHistoryKiB == relay::HISTORY_MAX_KIB);
static_assert(cli::relay::kDefaultLagKiB == relay::fanout::kDefaultLagKiB);
static_assert(cli::relay::kMinLagKiB == relay::fanout::kMinLagKiB);
static_assert(cli::relay::kMaxLagKiB == relay::fanout::kMaxLagKiB);
static_assert(cli::relay::kDefaultGapMs == kDefaultGap.count());
static_assert(cli::relay::kMinGapMs == kMinGap.count());
static_assert(cli::relay::kMaxGapMs == kMaxGap.count());
static_assert(cli::relay::kPortNameMax == sizeof(ttyport_t::portname) - 1);
static_assert(cli::relay::kDefaultWriterIdleSeconds == relay::writer::kDefaultIdle.count());
static_assert(cli::relay::kMinWriterIdleSeconds == relay::writer::kMinIdle.count());
static_assert(cli::relay::kMaxWriterIdleSeconds == relay::writer::kMaxIdle.count());

constexpr int kDefaultPort = 8082;
// Ports below 1025 are reserved to privileged services.
constexpr long kMinPort = 1025;
constexpr long kMaxPort = 65535;
// Allocations from this size on (the texts clients send, up to their budget)
// are mappings of their own, given back to the system when freed. Fixed, it
// also keeps the C library from raising the threshold after the first large
// free, which left later texts' freed areas resident in the threads' arenas,
// past the budget.
constexpr int kOwnMappingBytes = 128 * 1024;
// A peer that vanished without a word (cable pulled, laptop switched off) is
// noticed after the idle time plus the unanswered probes: two minutes.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
// Process tests lower the receive budget through this variable (milliseconds)
// to see it at work within seconds; it can only lower it.
constexpr const char* kTestReceiveBudgetVariable = "TTYRELAY_TEST_RECEIVE_BUDGET_MS";
constexpr std::size_t kKiB = 1024;

// Set once the shutdown has begun: the accept loop then stops touching the
// listening socket, which the shutdown closes.
std::atomic<bool> shutting_down{false};
// Connections that hold a service thread; only the accept loop adds to it.
std::atomic<long> open_connections{0};
// Opened on /dev/null and given up only to take a connection and refuse it
// when the descriptors run out, so that the pending ones do not make the
// accept loop spin.
int spare_descriptor = -1;
// The accept loop's line for the connections it turns away.
entry::RefusalLine not_accepted;

constexpr const char* kHelp =
    "Usage: ttyrelay -s PORT -t DEVICE -b BAUD -h HOSTS [-c MAX] [-w] [-r KIB] [--lag KIB]\n"
    "                [--write-queue KIB] [--per-address N] [--origin LIST] [--auth FILE]\n"
    "                [--listen ADDR] [--cert FILE --key FILE] [--frame DPS] [--flow MODE]\n"
    "                [--rs485] [--binary] [--gap MS] [--lines] [--mqtt URL [--mqtt-topic PREFIX]\n"
    "                [--mqtt-buffer KIB] [--mqtt-auth FILE] [--mqtt-ca FILE]]\n"
    "                [--writers one|all] [--writer-idle S] [--session-key FILE]\n"
    "Relays what arrives on a serial device to WebSocket clients.\n"
    "  -s PORT     TCP port to listen on, 1025-65535 (else 8082)\n"
    "  -t DEVICE   serial device, for example /dev/ttyUSB0\n"
    "  -b BAUD     the line's rate: any standard one from 50 to 4000000, or any other the\n"
    "              device makes (for example 250000); not a number or 0: 9600\n"
    "  -h HOSTS    'foreign' lets pages of any host connect; anything else, localhost only\n"
    "  -c MAX      most connections served at once, 1-4096 (default 1000)\n"
    "  -w          clients may write: each text message goes to the device\n"
    "              (one message holds at most 1 MiB: a longer one closes its sender\n"
    "              with 1009, whether or not clients may write)\n"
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
    "              checked against FILE (lines user:hash, as openssl passwd -6 writes);\n"
    "              a user removed from FILE, or whose line changes, is disconnected\n"
    "  --session-key FILE the key that seals the panel's sessions (default session.key\n"
    "              beside the --auth file; made, mode 0600, when missing)\n"
    "  --writers one|all  with -w, all (default): every client may write; one: a client\n"
    "              of the console protocol takes the keyboard ({\"do\":\"take\"}) and\n"
    "              only it writes; other clients' writes are refused\n"
    "  --writer-idle S    under --writers one, the holder loses the keyboard after S\n"
    "              seconds without writing, 1-3600 (default 60)\n"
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

// The options, or the usage with why they were refused. A word that is no
// option is named on a line of its own first, with where to find them all.
Options options_or_quit(int argc, char** argv) {
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    cli::Reading<Options> reading = cli::relay::read(words);
    if (!reading.refusal) return reading.settings;
    const cli::Refusal& refusal = *reading.refusal;
    if (!refusal.detail.empty()) {
        console::error_linef("ttyrelay: %s%s", refusal.detail.c_str(),
                             refusal.unknown_word ? "; ttyrelay --help lists the options" : "");
    }
    Error_Quit_Options(refusal.words.c_str());
}

int server_port(std::string_view text) {
    const int64_t port = leading_decimal(text);
    if (port >= kMinPort && port <= kMaxPort) return static_cast<int>(port);
    console::line("Server port out of range, using default port.");
    return kDefaultPort;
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
uint32_t baudrate_or_default(std::string_view text) {
    const int64_t rate = leading_decimal(text);
    if (rate > 0 && rate <= UINT32_MAX) return static_cast<uint32_t>(rate);
    console::line("Baudrate invalid, using default.");
    return kDefaultRate;
}

// The line settings beyond the rate; a malformed value ends the program
// with its usage.
LineSettings line_or_quit(const Options& o) {
    LineSettings line;
    line.rate = baudrate_or_default(*o.baud);
    if (o.frame) {
        const std::optional<Frame> frame = parse_frame(std::string(*o.frame).c_str());
        if (!frame) Error_Quit_Options(cli::relay::kFrameForm);
        line.frame = *frame;
    }
    if (o.flow) {
        const std::optional<FlowControl> flow = parse_flow(std::string(*o.flow).c_str());
        if (!flow) Error_Quit_Options(cli::relay::kFlowForm);
        line.flow = *flow;
    }
    line.rs485 = o.rs485;
    return line;
}

PacketRules packets_of(const Options& o) {
    return {std::chrono::milliseconds(o.gap_ms), o.lines, o.binary};
}

// Opens the device once with its settings, so that a device that is not
// there or refuses them stops the relay now rather than fail every client
// later; the rate the line runs at.
uint32_t probe_serial_device(const char* path, const LineSettings& line) {
    const base::Result<OpenPort> opened = ttyport_open(path, line);
    if (!opened) {
        // The words are the line, then (after a line feed) its cause.
        const std::string& words = opened.failure().words;
        const std::size_t cause = words.find('\n');
        if (cause == std::string::npos) Error_Quit(words.c_str());
        Error_Quit(words.substr(0, cause).c_str(), words.substr(cause + 1));
    }
    ttyport_close(opened->fd);
    return opened->rate;
}

// The origins allowed besides the requested host's; a malformed list ends
// the program with its usage.
auth::OriginPolicy origins_or_quit(std::optional<std::string_view> list) {
    if (!list) return {};
    auto policy = auth::parse_origin_list(std::string(*list));
    if (!policy) Error_Quit_Options(cli::relay::kOriginForm);
    return *policy;
}

// The sign-in gate of --auth (with the key of --session-key), read at
// start-up, or null without it. A file that cannot be used ends the
// program, naming the file and the line.
auth::Gate* gate_or_quit(const Options& o) {
    if (!o.auth) {
        if (o.session_key) Error_Quit_Options(cli::relay::kSessionKeyAlone);
        return nullptr;
    }
    const base::Result<auth::Gate*> gate =
        entry::start_gate(std::string(*o.auth), std::string(o.session_key.value_or("")));
    if (!gate) Error_Quit(gate.failure().words.c_str());
    return *gate;
}

// The broker's user and password, from the file of --mqtt-auth; a file that
// cannot be used ends the program. The text is wiped once read.
mqtt::Credentials credentials_or_quit(const char* path) {
    const std::string failure = std::string("Can't use the MQTT credentials file ") + path + ": ";
    base::Result<auth::SecretFile> file = auth::read_secret_file(path);
    if (!file) Error_Quit((failure + std::strerror(file.failure().error)).c_str());
    std::optional<mqtt::Credentials> credentials = mqtt::parse_credentials(file->text);
    OPENSSL_cleanse(file->text.data(), file->text.size());
    if (!credentials) Error_Quit((failure + "its first line must be user:password").c_str());
    if (file->others_may_read())
        console::linef(
            "Warning: other users can read the MQTT credentials file %s; make it readable "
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

[[noreturn]] void quit_for_authorities(const std::string& path, int error) {
    Error_Quit(
        ("Can't use the MQTT authorities' file " + path + " (--mqtt-ca): " + std::strerror(error))
            .c_str());
}

// The authorities' file of --mqtt-ca must be there and readable now: the
// link reads it only when it first connects, long after start-up.
void authorities_or_quit(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) quit_for_authorities(path, errno);
    char byte;
    const ssize_t n = read(fd, &byte, 1);  // a folder opens, and fails here
    const int error = errno;
    close(fd);
    if (n < 0) quit_for_authorities(path, error);
}

// The broker link's settings, or nothing without --mqtt; a malformed value
// ends the program with its usage.
std::optional<mqtt::LinkSettings> broker_or_quit(const Options& o) {
    if (!o.mqtt) {
        if (o.mqtt_topic || o.mqtt_buffer_kib != 0 || o.mqtt_auth || o.mqtt_ca)
            Error_Quit_Options(cli::relay::kMqttAlone);
        return std::nullopt;
    }
    const std::string text(*o.mqtt);
    mqtt::LinkSettings settings;
    const std::optional<mqtt::BrokerUrl> url = mqtt::parse_broker_url(text);
    if (!url) {
        Error_Quit_Options(text.find('@') != std::string::npos ? cli::relay::kMqttUserInUrl
                                                               : cli::relay::kMqttForm);
    }
    settings.broker = *url;
    settings.topic_prefix = o.mqtt_topic ? std::string(*o.mqtt_topic) : default_topic_prefix();
    if (!mqtt::topic_prefix_valid(settings.topic_prefix))
        Error_Quit_Options(cli::relay::kMqttTopicForm);
    const long buffer_kib =
        o.mqtt_buffer_kib != 0 ? o.mqtt_buffer_kib : cli::relay::kDefaultMqttBufferKiB;
    settings.buffer_bytes = static_cast<std::size_t>(buffer_kib) * kKiB;
    if (o.mqtt_ca && !url->tls) Error_Quit_Options(cli::relay::kMqttCaPlain);
    if (o.mqtt_ca) settings.ca_file = *o.mqtt_ca;
    if (o.mqtt_auth) {
        settings.credentials = credentials_or_quit(std::string(*o.mqtt_auth).c_str());
        settings.credentials_file = *o.mqtt_auth;
    }
    if (!settings.ca_file.empty()) authorities_or_quit(settings.ca_file);
    if (o.clients_write) settings.write_sink = ttyport_write_message;
    return settings;
}

void make_broker_link_or_quit(mqtt::LinkSettings settings) {
    const base::Result<base::Done> made = mqtt::make_link(std::move(settings));
    if (!made) Error_Quit(("Can't publish to the MQTT broker: " + made.failure().words).c_str());
}

void print_line(uint32_t rate_in_use) {
    const LineSettings& line = ttyport.line;
    if (rate_in_use != line.rate) {
        console::linef("\tTTY Port Baudrate: %u (the nearest the device makes to %u)", rate_in_use,
                       line.rate);
    } else {
        console::linef("\tTTY Port Baudrate: %u", rate_in_use);
    }
    console::linef("\tTTY Port Frame: %s", frame_name(line.frame).c_str());
    console::linef("\tTTY Port Flow Control: %s", std::string(flow_name(line.flow)).c_str());
    if (line.rs485) console::line("\tTTY Port RS-485: on");
    const PacketRules& packets = ttyport.packets;
    console::linef("\tPackets: %s, ending at a %lld ms pause%s", packets.binary ? "binary" : "text",
                   static_cast<long long>(packets.gap.count()),
                   packets.lines ? " or a line feed" : "");
}

void print_broker(const mqtt::LinkSettings& broker) {
    const std::string& prefix = broker.topic_prefix;
    console::linef("\tMQTT Broker: %s, topics %s/rx, %s/status%s%s, buffer %zu KiB",
                   mqtt::broker_url_text(broker.broker).c_str(), prefix.c_str(), prefix.c_str(),
                   broker.write_sink != nullptr ? (" and " + prefix + "/tx").c_str() : "",
                   broker.credentials ? (", user of " + broker.credentials_file).c_str() : "",
                   broker.buffer_bytes / kKiB);
}

// Prints a text option's line when the option was given.
void print_given(const char* label, std::optional<std::string_view> value) {
    if (value) console::linef("\t%s: %.*s", label, static_cast<int>(value->size()), value->data());
}

// With -w, pages of other hosts allowed and no password, the device is as
// open as the network: one line names the risk and the way to close it.
void warn_if_anyone_writes(int port, int hosttype, const Options& o) {
    if (!o.clients_write || o.auth || (hosttype == 0 && !o.origin)) return;
    const char* const which = hosttype == 0 ? "--origin"
                              : o.origin    ? "-h foreign and --origin"
                                            : "-h foreign";
    console::linef(
        "Warning: -w with %s and no --auth: any machine that reaches port %d can write to the "
        "device, and so can a page of any site (also through DNS rebinding); require a password "
        "with --auth FILE",
        which, port);
}

void print_setup(int port, int hosttype, uint32_t rate_in_use, const Options& o,
                 const std::optional<mqtt::LinkSettings>& broker) {
    console::line("<<< Setup >>>");
    console::linef("\tServer Port: %d", port);
    print_given("Listen Address", o.listen);
    console::linef("\tHost Type: %s", hosttype != 0 ? "Foreign Allowed" : "Local Only");
    console::linef("\tTTY Port: %s", ttyport.portname);
    print_line(rate_in_use);
    if (ttyport.clients_write) console::line("\tClients May Write: yes");
    if (o.history_kib > 0) console::linef("\tHistory: %ld KiB", o.history_kib);
    print_given("Origins", o.origin.value_or("the requested host's"));
    print_given("Sign-In", o.auth);
    print_given("Session Key", o.session_key);
    if (cli::relay::one_writer(o) == true)
        console::linef("\tWriters: one at a time (idle %ld s)", o.writer_idle_s);
    print_given("TLS Certificate", o.cert);
    if (broker) print_broker(*broker);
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
    base::Result<net::Listener> listener = net::open_listener(address, static_cast<uint16_t>(port));
    if (!listener) {
        const base::Failure& failure = listener.failure();
        if (failure.error == 0) Error_Quit(failure.words.c_str());
        // The relay refuses ports below 1025 itself: no capability to name.
        const net::ListenFixes fixes{
            .port_option = "-s", .program = "ttyrelay", .program_file = {}};
        Error_Quit(
            failure.words.c_str(),
            net::listen_failure_cause(failure.error, address, static_cast<uint16_t>(port), fixes));
    }
    server_socket = listener->release();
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
entry::TlsPair tls_pair;

// Loads the pair for new clients; a pair that fails to load leaves the
// one in use, and says why.
void reload_tls() {
    if (entry::TlsContext context = entry::reload_tls(tls_pair, "clients"))
        relay::websocket_set_tls(std::move(context));
}

// The pair at start-up; one that cannot be used ends the relay.
void start_tls_or_quit(const Options& o) {
    if (o.cert.has_value() != o.key.has_value()) Error_Quit_Options(cli::relay::kCertAndKey);
    if (!o.cert) return;
    tls_pair = {std::string(*o.cert), std::string(*o.key)};
    const base::Result<entry::TlsContext> context = entry::load_tls(tls_pair);
    if (!context) Error_Quit(context.failure().words.c_str());
    relay::websocket_set_tls(*context);
}

// The orderly shutdown runs on a thread of its own rather than in a signal
// handler: it takes the list mutex and sends, which a handler that
// interrupted the mutex's holder would deadlock on.
[[noreturn]] void shut_down(int sig) {
    shutting_down.store(true);
    console::part(sig == SIGTERM ? "SIGTERM, exiting..." : "CTRL-C, exiting...");
    relay::websocket_cleanup();
    mqtt::stop_link();
    close(server_socket);
    console::line("Done");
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

void start_thread_or_quit(void* (*run)(void*), void* args, const char* failure) {
    if (!base::start_thread(run, args)) {
        close(server_socket);
        Error_Quit(failure);
    }
}

void report(const char* what, int err) { console::linef("%s: %s", what, std::strerror(err)); }

// At most one line a second, however many connections are turned away.
void report_not_accepted(const char* why) { not_accepted.say("Connection not accepted: %s", why); }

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
    const base::Result<base::Done> started = start_on_cached_thread(serve_counted_client, client);
    if (!started) {
        count_out(address);
        open_connections.fetch_sub(1);
        relay::websocket_close(
            client);  // never serviced: no close frame, just the connection and records
        report("Connection closed, no thread for it", started.failure().error);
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

// The serial reader's sinks: the clients' list (fan-out and history), its
// audience and the console clients' port state; the broker's is
// mqtt::publish_packets.
bool multicast(std::span<const std::string_view> packets, std::span<const std::string_view> raws) {
    std::array<relay::websocket_text, kSerialBatchPackets> texts;
    std::array<relay::websocket_text, kSerialBatchPackets> raw;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        texts[i] = {packets[i].data(), packets[i].size()};
        raw[i] = {raws[i].data(), raws[i].size()};
    }
    return relay::websocket_list_multicast_texts(texts.data(), raw.data(), packets.size()) == 0;
}

bool anyone_listed() { return relay::websocket_get_list_length() > 0; }

}  // namespace

void Error_Quit(const char* msg) {
    console::error_linef("\r\nttyrelay: %s", msg);
    std::exit(1);
}

void Error_Quit(const char* msg, const std::string& cause) {
    console::error_linef("\r\nttyrelay: %s\r\nttyrelay: %s", msg, cause.c_str());
    std::exit(1);
}

void Error_Quit_Options(const char* msg) {
    console::error_linef(
        "Usage:\r\nttyrelay -s [Server Port] -t [TTY Name] -b [Baudrate] -h [local | foreign]\r\n"
        "Error: %s",
        msg);
    std::exit(1);
}

namespace {

// Fills the serial reader's settings and sinks and the client list's
// settings from the options; the device must have answered already.
void configure_relay(const Options& o, bool broker) {
    const std::size_t history_bytes = static_cast<std::size_t>(o.history_kib) * kKiB;
    o.tty->copy(ttyport.portname, o.tty->size());
    ttyport.clients_write = o.clients_write;
    // Neither the history nor the broker may miss what the device says while
    // no client watches.
    ttyport.always_open = history_bytes > 0 || broker;
    ttyport.sinks = {multicast, broker ? mqtt::publish_packets : nullptr,
                     relay::websocket_wait_for_client, anyone_listed,
                     relay::websocket_port_changed};
    relay::history_set_capacity(history_bytes);
    relay::fanout::set_lag(static_cast<std::size_t>(o.lag_kib) * kKiB);
    if (o.clients_write) {
        const std::size_t queue_bytes = static_cast<std::size_t>(o.write_queue_kib) * kKiB;
        if (!ttyport_start_writer(queue_bytes)) Error_Quit("Error creating TTY writer thread");
        relay::websocket_set_text_sink(ttyport_write_message);
        relay::websocket_set_request_sink(ttyport_request);
    }
    if (o.binary) relay::websocket_send_binary();
    relay::admission_configure(origins_or_quit(o.origin), gate_or_quit(o));
    const std::optional<bool> one_writer = cli::relay::one_writer(o);
    if (!one_writer) Error_Quit_Options(cli::relay::kWritersForm);
    relay::websocket_set_writers(*one_writer, std::chrono::seconds(o.writer_idle_s));
}

}  // namespace

int main(int argc, char** argv) {
    // --help and --version count only on their own: any longer command line
    // keeps the option rules, in which "-h" is the host option.
    if (argc == 2) exit_if_help_or_version(argv[1], "ttyrelay", kHelp);
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    console::line("\rSerial Port Websocket Server - Version 1.1");
    console::line("Relays a serial port to WebSocket clients");

    const Options options = options_or_quit(argc, argv);
    const int port = server_port(*options.port);
    ttyport.line = line_or_quit(options);
    ttyport.packets = packets_of(options);
    const int hosttype = *options.host == "foreign" ? 1 : 0;
    std::optional<mqtt::LinkSettings> broker = broker_or_quit(options);
    apply_test_receive_budget();

    // Before the first thread (the port's writer with -w): a thread made
    // earlier would not block the stop signals and could take one with its
    // default action, ending the process without the orderly shutdown.
    sigset_t stop_signals = block_signals(options.cert.has_value());
    const uint32_t rate_in_use =
        probe_serial_device(std::string(*options.tty).c_str(), ttyport.line);
    configure_relay(options, broker.has_value());
    start_tls_or_quit(options);
    print_setup(port, hosttype, rate_in_use, options, broker);
    warn_if_anyone_writes(port, hosttype, options);
    // Before the signal thread, whose shutdown stops the link.
    if (broker) make_broker_link_or_quit(std::move(*broker));

    raise_descriptor_limit();
    reserve_spare_descriptor();
    open_listening_socket(options.listen.value_or(net::kEveryIPv4Address), port);
    relay::websocket_init();

    start_thread_or_quit(await_stop_signal, &stop_signals, "Error creating signal thread");
    // Before the threads that print (the serial reader at once when the port
    // stays open from start-up, the broker link), whose first lines would
    // otherwise run into the setup block.
    console::line("Server Ready");
    if (broker && !mqtt::start_link()) Error_Quit("Error creating MQTT thread");
    start_thread_or_quit(tty_service, &ttyport, "Error creating TTY thread");
    // The keyboard's idle time and the password file's changes.
    if (options.auth || cli::relay::one_writer(options) == true)
        start_thread_or_quit(relay::websocket_watch, nullptr, "Error creating the watch thread");
    accept_clients(port, hosttype, options.cap, options.per_address);
}
