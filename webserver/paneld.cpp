// paneld: serves the board's pages from ROOT/htdocs and runs the scripts in
// ROOT/cgi, one child process per connection.
//   usage: paneld [ROOT] [-c N] [--script-time S] [--per-address N]
//                 [--listen ADDR] [--port N] [--auth FILE [--session-key FILE]]
//                 [--cert FILE --key FILE] [--access-log]
//          paneld --help | --version
//   ROOT and the options come in any order; a word starting with '-' that
//   is no option gets the usage.
//   -c N              at most N children serve at once (default 64); more
//                     connections wait in the listen queue until one ends
//   --script-time S   a script runs at most S seconds (default 30), then its
//                     process group is killed and the request answered 504
//   --per-address N   at most N children serve one peer address (default
//                     16); a connection over it is answered 503 and closed
//   --listen ADDR     the IPv4 or IPv6 address to listen on (default every
//                     IPv4 address; `::` serves both where the system allows)
//   --port N          the port to serve (default 80)
//   --auth FILE       every request needs Basic credentials of a user of FILE
//   --session-key FILE  the key that seals session cookies (default
//                     session.key beside the password file; made when missing)
//   --cert FILE --key FILE  serve only HTTPS with this certificate and key;
//                     SIGHUP loads them again for new connections
//   --access-log      one line per answered request on standard output
//                     (webserver/access_log.h)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/gate.h"
#include "base/console.h"
#include "base/result.h"
#include "cli/help_or_version.h"
#include "cli/options.h"
#include "codec/decimal.h"
#include "entry/startup.h"
#include "net/accept_failure.h"
#include "net/address.h"
#include "net/connection.h"
#include "net/listener.h"
#include "net/tls.h"
#include "webserver/children.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"
#include "webserver/servreq.h"
#include "webserver/startup.h"

namespace paneld {
namespace {

namespace console = base::console;

// The server root: at most 255 characters and the terminator.
constexpr size_t kRootBuffer = 256;
char cwd[kRootBuffer];

// The port served by default: HTTP's.
constexpr long kDefaultPort = 80;
constexpr long kMaxPort = 65535;

// Children serving at once by default: the parallel requests of a few
// browsers loading the panel, few enough for the board's memory and a
// service's process limit.
constexpr long kDefaultChildLimit = 64;
// A higher limit could never be reached: the kernel's default pid_max.
constexpr long kMaxChildLimit = 32768;

// A script's longest run by default: the board's status scripts take well
// under a second, and a stuck one holds a child no longer than this.
constexpr long kDefaultScriptSeconds = 30;
// Longer than any panel script needs; beyond it a mistaken value would let
// a stuck script hold its child for days.
constexpr long kMaxScriptSeconds = 3600;

// Children serving one peer address at once by default: a browser opens at
// most six connections to a server, so a few users behind one address fit,
// and one address alone can never take every place.
constexpr long kDefaultPerAddress = 16;

// Answered to a connection over its address's limit. Its request is not
// read, so whether it wanted a header is not known: a status line only.
constexpr char kOverAddressLimit[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";

// Bytes of a refused connection's request dropped before the close, so that
// the close does not reset the connection before the client reads its
// answer: a usual request whole.
constexpr size_t kRefusedRequestBytes = 4096;

// Every count and time starts at 1: 0 would serve nothing.
constexpr long kLeastOptionValue = 1;

// Process tests lower the send progress time through this variable
// (milliseconds) to see it at work within a second; it can only lower it.
constexpr const char* kTestSendProgressVariable = "PANELD_TEST_SEND_PROGRESS_MS";

// Longest wait for a connection before finished children are reaped again,
// so that none stays a zombie longer than this however quiet the server is.
constexpr int kReapIntervalMs = 500;

constexpr const char* kUsage =
    "Usage: paneld [ROOT] [-c N] [--script-time S] [--per-address N] [--listen ADDR]\n"
    "              [--port N] [--auth FILE [--session-key FILE]] [--cert FILE --key FILE]\n"
    "              [--access-log]\n";

constexpr const char* kHelpDetails =
    "Serves the files of ROOT/htdocs and runs the scripts in ROOT/cgi over HTTP/1.0 on port 80.\n"
    "  ROOT              server root directory, with ROOT/htdocs (default: the current\n"
    "                    directory); it and the options come in any order\n"
    "  -c N              at most N children serve at once (default 64, at most 32768)\n"
    "  --script-time S   a script runs at most S seconds, then is killed and answered\n"
    "                    504 (default 30, at most 3600)\n"
    "  --per-address N   at most N children serve one peer address; more connections\n"
    "                    from it are answered 503 (default 16, at most 32768)\n"
    "  --listen ADDR     listen on this IPv4 or IPv6 address only (default every IPv4\n"
    "                    address); :: serves IPv6 and IPv4 where the system allows\n"
    "  --port N          serve port N (default 80; 443 is HTTPS's)\n"
    "  --auth FILE       every request must sign in with Basic credentials of a user of\n"
    "                    FILE (lines user:hash, as openssl passwd -6 writes them)\n"
    "  --session-key FILE  seal session cookies with the key in FILE, the same file as\n"
    "                    ttyrelay's (default session.key beside the password file;\n"
    "                    made, mode 0600, when missing); with --auth only\n"
    "  --cert FILE --key FILE  serve only HTTPS with this PEM certificate (with its chain)\n"
    "                    and key; SIGHUP loads them again for new connections\n"
    "  --access-log      print one line per answered request on standard output:\n"
    "                    ADDRESS - USER [TIME] \"REQUEST LINE\" STATUS BYTES, the user\n"
    "                    who signed in or -, the time in UTC, the body's bytes sent\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n";

// The usage and the whole help, for --help.
const std::string kHelp = std::string(kUsage) + kHelpDetails;

// Says what was wrong with the words given, then how they go, in one write.
[[noreturn]] void quit_with_usage(const std::string& message) {
    std::string_view usage = kUsage;
    usage.remove_suffix(1);  // the console's line end ends it
    console::error_linef("WEBSERV: %s\r\n%.*s", message.c_str(), static_cast<int>(usage.size()),
                         usage.data());
    _exit(1);
}

// Copies the server root, the one given or the working directory, into
// cwd, and ends the program when it has no htdocs folder to serve.
void settle_root_or_quit(std::optional<std::string_view> root) {
    if (root) {
        if (root->size() >= sizeof cwd) {
            Error_Quit("Server root directory name longer than 255 characters.");
        }
        root->copy(cwd, root->size());
        cwd[root->size()] = '\0';
    } else if (getcwd(cwd, sizeof cwd) == nullptr) {
        Error_Quit("Can't use the working directory as the server root.",
                   std::string("the working directory: ") + std::strerror(errno));
    }
    if (const std::optional<RootProblem> problem = root_problem(cwd))
        Error_Quit(problem->message, problem->cause);
}

// What the words on the command line set.
struct Settings {
    std::optional<std::string_view> root;  // the working directory without it
    long child_limit = kDefaultChildLimit;
    long script_seconds = kDefaultScriptSeconds;
    long per_address = kDefaultPerAddress;
    long port = kDefaultPort;
    // Absent unless given; each is checked by the step that uses it.
    std::optional<std::string_view> listen_address;
    std::optional<std::string_view> auth;         // the password file
    std::optional<std::string_view> session_key;  // beside the password file without it
    std::optional<std::string_view> cert;         // TLS: the certificate file ...
    std::optional<std::string_view> key;          // ... and its key
    bool access_log = false;
};

using NumberOption = cli::NumberOption<Settings>;
using TextOption = cli::TextOption<Settings>;
using FlagOption = cli::FlagOption<Settings>;

constexpr NumberOption kNumberOptions[] = {
    {"-c", kLeastOptionValue, kMaxChildLimit, &Settings::child_limit,
     "The child limit after -c must be a number from 1 to 32768."},
    {"--script-time", kLeastOptionValue, kMaxScriptSeconds, &Settings::script_seconds,
     "The script time after --script-time must be a number from 1 to 3600."},
    // Like the child limit: more could never serve at once.
    {"--per-address", kLeastOptionValue, kMaxChildLimit, &Settings::per_address,
     "The limit per address after --per-address must be a number from 1 to 32768."},
    {"--port", kLeastOptionValue, kMaxPort, &Settings::port,
     "The port after --port must be a number from 1 to 65535."},
};

// Each is checked by the step that uses it.
constexpr TextOption kTextOptions[] = {
    {"--listen", &Settings::listen_address},
    {"--auth", &Settings::auth},
    {"--session-key", &Settings::session_key},
    {"--cert", &Settings::cert},
    {"--key", &Settings::key},
};

constexpr FlagOption kFlagOptions[] = {
    {"--access-log", &Settings::access_log},
};

constexpr cli::Table<Settings> kOptions{kNumberOptions, kTextOptions, kFlagOptions};

// Whether `word` is an option whose value is the next word.
bool takes_value(std::string_view word) {
    const auto named = [&](const auto& option) { return word == option.flag; };
    return std::ranges::any_of(kNumberOptions, named) || std::ranges::any_of(kTextOptions, named);
}

// The root and the options, in any order. A word starting with '-' that is
// no option, or a second root, ends the program with the usage: taken for
// a root, it would serve nothing.
Settings settings_or_quit(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // A value that is "--help" is a value: only an option's place counts.
        exit_if_help_or_version(argv[i], "paneld", kHelp.c_str());
        if (takes_value(argv[i])) ++i;
    }
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    cli::Reading<Settings> reading = cli::read_options(kOptions, words, cli::Grammar::kWholeWords);
    if (reading.refusal && reading.refusal->unknown_word) quit_with_usage(reading.refusal->words);
    if (reading.refusal) Error_Quit(reading.refusal->words.c_str());
    if (reading.operands.size() > 1) {
        quit_with_usage("One server root only, not both " + std::string(reading.operands[0]) +
                        " and " + std::string(reading.operands[1]) + ".");
    }
    if (!reading.operands.empty()) reading.settings.root = reading.operands.front();
    return reading.settings;
}

std::chrono::milliseconds send_progress_time() {
    const std::chrono::milliseconds most = SEND_PROGRESS_TIME;
    const char* const text = std::getenv(kTestSendProgressVariable);
    const auto lowered = parse_decimal(text != nullptr ? text : "", uint64_t{kLeastOptionValue},
                                       static_cast<uint64_t>(most.count()));
    return lowered ? std::chrono::milliseconds(*lowered) : most;
}

// The sign-in gate of --auth, read at start-up, or null without it. A file
// that cannot be used ends the program, naming the file and the line.
auth::Gate* gate_or_quit(const Settings& settings) {
    if (!settings.auth) {
        // A key alone seals nothing: saying so beats serving without the
        // sign-in that its giver meant to have.
        if (settings.session_key) Error_Quit("--session-key FILE goes with --auth FILE.");
        return nullptr;
    }
    if (settings.auth->empty()) Error_Quit("The password file must follow --auth.");
    if (settings.session_key && settings.session_key->empty())
        Error_Quit("The session key file must follow --session-key.");
    const base::Result<auth::Gate*> gate = entry::start_gate(
        std::string(*settings.auth), std::string(settings.session_key.value_or("")));
    if (!gate) Error_Quit(gate.failure().words.c_str());
    return *gate;
}

// Set by SIGHUP: the certificate and key are loaded again before the next
// connection is accepted.
volatile sig_atomic_t reload_requested = 0;

void request_reload(int) { reload_requested = 1; }

// The certificate and key files of --cert and --key, for SIGHUP.
entry::TlsPair tls_pair;

// The pair of --cert and --key, or null without them; a pair that cannot
// be used ends the program, naming the file.
entry::TlsContext tls_or_quit(const Settings& settings) {
    if (settings.cert.has_value() != settings.key.has_value() ||
        (settings.cert && (settings.cert->empty() || settings.key->empty())))
        Error_Quit("--cert FILE and --key FILE go together.");
    if (!settings.cert) return nullptr;
    tls_pair = {std::string(*settings.cert), std::string(*settings.key)};
    const base::Result<entry::TlsContext> context = entry::load_tls(tls_pair);
    if (!context) Error_Quit(context.failure().words.c_str());
    // Only with TLS: without it SIGHUP keeps its default, and ends paneld.
    struct sigaction hangup {};
    hangup.sa_handler = request_reload;
    sigaction(SIGHUP, &hangup, nullptr);
    return *context;
}

// Loads the pair again for the connections to come; a pair that fails to
// load leaves the one in use, and says why. Connections already served
// keep theirs: their children have it.
void reload_tls(entry::TlsContext& tls) {
    reload_requested = 0;
    if (entry::TlsContext context = entry::reload_tls(tls_pair, "connections"))
        tls = std::move(context);
}

// This program's file, which the capability to bind a low port is given to.
std::string program_path(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
}

// Whether the kernel hands over a silent connection only once the request's
// time has passed; set on the listener at start-up.
bool silent_connections_deferred = false;

int open_listener(std::string_view address, uint16_t port, const char* argv0) {
    base::Result<net::Listener> listener = net::open_listener(address, port);
    if (listener) {
        // A connection that sends nothing must not take a child, or a few
        // idle sockets, reopened as they close, would hold every place of -c.
        silent_connections_deferred = net::accept_with_data_only(
            listener->fd(), std::chrono::seconds(REQ_TIME_LIMIT_SECONDS));
        return listener->release();
    }
    const base::Failure& failure = listener.failure();
    // An address that is none is named by the line itself; no call failed.
    if (failure.error == 0) Error_Quit(failure.words.c_str());
    const std::string file = program_path(argv0);
    const net::ListenFixes fixes{
        .port_option = "--port", .program = "paneld", .program_file = file};
    Error_Quit(failure.words.c_str(),
               net::listen_failure_cause(failure.error, address, port, fixes));
}

void report_accept_failure(int error) { console::linef("accept failed: %s", std::strerror(error)); }

void handle_accept_failure(int error) {
    if (!net::ride_out_accept_failure(error, report_accept_failure))
        Error_Quit("Error calling accept()");
}

[[noreturn]] void serve_connection(int listener, int accepted, const Service_Limits& limits,
                                   const Service_Peer& peer) {
    if (close(listener) < 0) Error_Quit("Error closing listening socket in child.");
    net::Connection conn(accepted);
    Service_Request(conn, cwd, limits, peer);
    conn.close();
    // Nothing is left to finish (the console holds nothing back): a full
    // exit would only run every exit handler of the program, a few pages of
    // memory that this fresh process would have to copy first.
    _exit(0);
}

// True when a connection the kernel handed over has sent nothing: with
// silent connections deferred, the request's time has then passed.
bool came_silent(int accepted) {
    if (!silent_connections_deferred) return false;
    pollfd p{accepted, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Closes a connection that sent nothing within the request's time,
// unanswered, as a child would have.
void close_silent(int accepted) {
    base::console::line("Request header error");
    close(accepted);
}

// Answers a connection over its address's limit at once, without waiting
// for the client, and closes it. On a TLS port the answer would be plain
// text written into a handshake, which no TLS client can read, and
// speaking TLS would hold the parent: it is closed unanswered there.
void refuse_over_address_limit(int accepted, bool tls) {
    net::Connection conn(accepted);
    if (tls) return;
    conn.send(std::span(kOverAddressLimit, sizeof kOverAddressLimit - 1), net::Clock::now());
    conn.shutdown_sending();
    char request[kRefusedRequestBytes];
    conn.receive(request, net::Clock::now());
}

// True when a connection waits; false after kReapIntervalMs without one.
bool connection_waiting(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, kReapIntervalMs) > 0;
}

}  // namespace
}  // namespace paneld

int main(int argc, char** argv) {
    using namespace paneld;
    const Settings settings = settings_or_quit(argc, argv);
    settle_root_or_quit(settings.root);
    const Service_Limits limits{std::chrono::seconds(settings.script_seconds), send_progress_time(),
                                settings.access_log};
    auth::Gate* const gate = gate_or_quit(settings);
    // Made before the first fork: every child resumes the sessions of the
    // tickets the others issued, since they share the ticket keys.
    entry::TlsContext tls = tls_or_quit(settings);
    Children children(static_cast<size_t>(settings.child_limit),
                      static_cast<size_t>(settings.per_address));
    entry::RefusalLine refusal_line;
    const int listener = open_listener(settings.listen_address.value_or(net::kEveryIPv4Address),
                                       static_cast<uint16_t>(settings.port), argv[0]);
    for (;;) {
        if (reload_requested != 0) reload_tls(tls);
        children.reap_finished();
        children.wait_for_room();
        if (!connection_waiting(listener)) continue;
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        const int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (conn < 0) {
            handle_accept_failure(errno);
            continue;
        }
        if (came_silent(conn)) {
            close_silent(conn);
            continue;
        }
        const net::PeerAddress address = net::peer_address_of(peer);
        children.reap_finished();  // a place its address freed meanwhile counts
        if (children.address_full(address)) {
            refuse_over_address_limit(conn, tls != nullptr);
            refusal_line.say("Connection from %s %s: %ld connections of that address served",
                             net::to_text(address).data(),
                             tls != nullptr ? "closed unanswered" : "refused with 503",
                             settings.per_address);
            continue;
        }
        // The child signs in against the file as it is now.
        if (gate != nullptr) gate->users.current();
        const pid_t pid = fork();
        if (pid == 0) serve_connection(listener, conn, limits, {address, gate, tls.get()});
        if (pid > 0) children.add(pid, address);
        // A failed fork loses only this connection.
        if (close(conn) < 0) Error_Quit("Error closing connection socket in parent.");
    }
}
