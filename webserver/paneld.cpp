// paneld: serves the board's pages from ROOT/htdocs and runs the scripts in
// ROOT/cgi, one child process per connection.
//   usage: paneld [ROOT [-c N] [--script-time S]]
//          paneld --help | --version
//   -c N              at most N children serve at once (default 64); more
//                     connections wait in the listen queue until one ends
//   --script-time S   a script runs at most S seconds (default 30), then its
//                     process group is killed and the request answered 504
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cli/help_or_version.h"
#include "codec/decimal.h"
#include "net/accept_failure.h"
#include "net/connection.h"
#include "net/listener.h"
#include "webserver/helper.h"
#include "webserver/servreq.h"

namespace {

// The server root: at most 255 characters and the terminator.
constexpr size_t kRootBuffer = 256;
char cwd[kRootBuffer];

constexpr uint16_t kPort = 80;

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

// Every count and time starts at 1: 0 would serve nothing.
constexpr uint64_t kLeastOptionValue = 1;

// Process tests lower the send progress time through this variable
// (milliseconds) to see it at work within a second; it can only lower it.
constexpr const char* kTestSendProgressVariable = "PANELD_TEST_SEND_PROGRESS_MS";

// Longest wait for a connection before finished children are reaped again,
// so that none stays a zombie longer than this however quiet the server is.
constexpr int kReapIntervalMs = 500;

constexpr const char* kHelp =
    "Usage: paneld [ROOT [-c N] [--script-time S]]\n"
    "Serves the files of ROOT/htdocs and runs the scripts in ROOT/cgi over HTTP/1.0 on port 80.\n"
    "  ROOT              server root directory (default: the current directory)\n"
    "  -c N              at most N children serve at once (default 64, at most 32768)\n"
    "  --script-time S   a script runs at most S seconds, then is killed and answered\n"
    "                    504 (default 30, at most 3600)\n"
    "  --help            print this help and exit\n"
    "  --version         print the version and exit\n";

void settle_root_or_quit(int argc, char** argv) {
    if (argc > 1) {
        if (std::strlen(argv[1]) >= sizeof cwd) {
            Error_Quit("Server root directory name longer than 255 characters.");
        }
        std::strcpy(cwd, argv[1]);
    } else if (getcwd(cwd, sizeof cwd) == nullptr) {
        cwd[0] = '\0';  // the content directories are then /htdocs and /cgi
    }
}

// What the options after the root set.
struct Settings {
    long child_limit = kDefaultChildLimit;
    long script_seconds = kDefaultScriptSeconds;
};

// An option with a number: its flag, what a refusal calls its value, its
// largest value, and the setting it fills.
struct NumberOption {
    const char* flag;
    const char* name;
    long most;
    long Settings::*value;
};

constexpr NumberOption kNumberOptions[] = {
    {"-c", "child limit", kMaxChildLimit, &Settings::child_limit},
    {"--script-time", "script time", kMaxScriptSeconds, &Settings::script_seconds},
};

[[noreturn]] void quit_for_value(const NumberOption& option) {
    char message[120];
    std::snprintf(message, sizeof message, "The %s after %s must be a number from %ld to %ld.",
                  option.name, option.flag, static_cast<long>(kLeastOptionValue), option.most);
    Error_Quit(message);
}

// The options after the root, in any order; a word that is no option is
// passed over, as the words after the root always were.
Settings settings_or_quit(int argc, char** argv) {
    Settings settings;
    for (int i = 2; i < argc; ++i) {
        const auto* const option =
            std::find_if(std::begin(kNumberOptions), std::end(kNumberOptions),
                         [&](const NumberOption& o) { return std::strcmp(argv[i], o.flag) == 0; });
        if (option == std::end(kNumberOptions)) continue;
        const char* const text = i + 1 < argc ? argv[++i] : "";
        const auto value =
            parse_decimal(text, kLeastOptionValue, static_cast<uint64_t>(option->most));
        if (!value) quit_for_value(*option);
        settings.*option->value = static_cast<long>(*value);
    }
    return settings;
}

std::chrono::milliseconds send_progress_time() {
    const std::chrono::milliseconds most = SEND_PROGRESS_TIME;
    const char* const text = std::getenv(kTestSendProgressVariable);
    const auto lowered = parse_decimal(text != nullptr ? text : "", kLeastOptionValue,
                                       static_cast<uint64_t>(most.count()));
    return lowered ? std::chrono::milliseconds(*lowered) : most;
}

int open_listener() {
    const net::Listener listener = net::open_listener(kPort);
    if (listener.fd < 0) Error_Quit(listener.failure);
    return listener.fd;
}

void report_accept_failure(int error) {
    std::printf("accept failed: %s\r\n", std::strerror(error));
}

void handle_accept_failure(int error) {
    if (!net::ride_out_accept_failure(error, report_accept_failure))
        Error_Quit("Error calling accept()");
}

[[noreturn]] void serve_connection(int listener, int accepted, const Service_Limits& limits) {
    if (close(listener) < 0) Error_Quit("Error closing listening socket in child.");
    net::Connection conn(accepted);
    Service_Request(conn, cwd, limits);
    conn.close();
    // The request's console lines are all there is to finish: a full exit
    // would also run every exit handler of the program, a few pages of
    // memory that this fresh process would have to copy first.
    std::fflush(stdout);
    _exit(0);
}

// The children serving connections. Scripts are children of those, and
// each is waited for by the child that started it, never here.
struct Children {
    long running;
    long limit;
};

void reap_finished(Children& children) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) --children.running;
}

// At the cap nothing is accepted: the kernel's listen queue holds the new
// connections until a child ends.
void wait_below_limit(Children& children) {
    while (children.running >= children.limit) {
        if (waitpid(-1, nullptr, 0) > 0) {
            --children.running;
        } else if (errno == ECHILD) {
            children.running = 0;  // none left, whatever the count says
        }
    }
}

// True when a connection waits; false after kReapIntervalMs without one.
bool connection_waiting(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, kReapIntervalMs) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Only as the first argument: that is where the server root goes, and
    // what follows it keeps its own meaning.
    if (argc > 1) exit_if_help_or_version(argv[1], "paneld", kHelp);
    settle_root_or_quit(argc, argv);
    const Settings settings = settings_or_quit(argc, argv);
    const Service_Limits limits{std::chrono::seconds(settings.script_seconds),
                                send_progress_time()};
    Children children{0, settings.child_limit};
    const int listener = open_listener();
    for (;;) {
        reap_finished(children);
        wait_below_limit(children);
        if (!connection_waiting(listener)) continue;
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) {
            handle_accept_failure(errno);
            continue;
        }
        std::fflush(stdout);  // a child must not print the parent's lines again
        const pid_t pid = fork();
        if (pid == 0) serve_connection(listener, conn, limits);
        if (pid > 0) ++children.running;
        // A failed fork loses only this connection.
        if (close(conn) < 0) Error_Quit("Error closing connection socket in parent.");
    }
}
