// paneld: serves the board's pages from ROOT/htdocs and runs the scripts in
// ROOT/cgi, one child process per connection.
//   usage: paneld [ROOT]    (default: the current directory)
//          paneld --help | --version
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_version.h"
#include "helper.h"
#include "servreq.h"

namespace {

// The server root: at most 255 characters and the terminator.
constexpr size_t kRootBuffer = 256;
char cwd[kRootBuffer];

constexpr uint16_t kPort = 80;
constexpr int kBacklog = 1024;

// Pause after accept ran out of descriptors or memory: finishing children
// give them back, and retrying at once would only spin.
constexpr useconds_t kExhaustedPauseUs = 100 * 1000;

// Longest wait for a client to take the response and stop sending after its
// request was answered without reading all of it.
constexpr int kDrainSeconds = 2;

constexpr const char* kHelp =
    "Usage: paneld [ROOT]\n"
    "Serves the files of ROOT/htdocs and runs the scripts in ROOT/cgi over HTTP/1.0 on port 80.\n"
    "  ROOT        server root directory (default: the current directory)\n"
    "  --help      print this help and exit\n"
    "  --version   print the version and exit\n";

// Only as the first argument: that is where the server root goes, and what
// follows it keeps its own meaning.
void print_help_or_version_and_exit_if_asked(int argc, char** argv) {
    if (argc < 2) return;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        std::exit(0);
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::puts("paneld " BOARD_VERSION);
        std::exit(0);
    }
}

void settle_root(int argc, char** argv) {
    if (argc > 1) {
        if (std::strlen(argv[1]) >= sizeof cwd) {
            Error_Quit("Server root directory name longer than 255 characters.");
        }
        std::strcpy(cwd, argv[1]);
    } else if (getcwd(cwd, sizeof cwd) == nullptr) {
        cwd[0] = '\0';  // the content directories are then /htdocs and /cgi
    }
}

int open_listener() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) Error_Quit("Couldn't create listening socket.");
    // Every connection is closed by the server first and lingers in
    // TIME_WAIT; without this a restarted server could not bind for a minute.
    const int on = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        Error_Quit("Couldn't set listening socket options.");
    }
    sockaddr_in servaddr{};
    servaddr.sin_family = AF_INET;
    servaddr.sin_addr.s_addr = htonl(INADDR_ANY);
    servaddr.sin_port = htons(kPort);
    if (bind(listener, reinterpret_cast<sockaddr*>(&servaddr), sizeof servaddr) < 0) {
        Error_Quit("Couldn't bind listening socket.");
    }
    if (listen(listener, kBacklog) < 0) Error_Quit("Call to listen failed.");
    return listener;
}

bool resources_exhausted(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Failures that concern one connection or a passing shortage; the listening
// socket itself is fine. The network errors are those Linux passes on from
// a new connection and says to treat like EAGAIN.
bool accept_failure_is_transient(int error) {
    switch (error) {
        case ECONNABORTED: case EINTR: case EPROTO: case EPERM:
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
        case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return resources_exhausted(error);
    }
}

void handle_accept_failure(int error) {
    if (!accept_failure_is_transient(error)) Error_Quit("Error calling accept()");
    std::printf("accept failed: %s\r\n", std::strerror(error));
    if (resources_exhausted(error)) usleep(kExhaustedPauseUs);
}

// Closing a socket with unread input makes the kernel reset the connection,
// and a client may then lose the response it has not read yet. When the
// request left bytes unread (a refused request, a body not taken), the
// response is ended first and what the client still sends is read and
// dropped, for a bounded time.
void drain_unread_input(int conn) {
    char sink[4096];
    if (recv(conn, sink, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    if (shutdown(conn, SHUT_WR) != 0) return;
    const Budget budget = Start_Budget(kDrainSeconds);
    while (Wait_Readable(conn, budget) != 0 && read(conn, sink, sizeof sink) > 0) {
    }
}

[[noreturn]] void serve_connection(int listener, int conn) {
    if (close(listener) < 0) Error_Quit("Error closing listening socket in child.");
    Service_Request(conn, cwd);
    drain_unread_input(conn);
    if (close(conn) < 0) Error_Quit("Error closing connection socket.");
    std::exit(0);  // flushes the request's console lines
}

}  // namespace

int main(int argc, char** argv) {
    print_help_or_version_and_exit_if_asked(argc, argv);
    settle_root(argc, argv);
    const int listener = open_listener();
    for (;;) {
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) {
            handle_accept_failure(errno);
            continue;
        }
        std::fflush(stdout);  // a child must not print the parent's lines again
        if (fork() == 0) serve_connection(listener, conn);
        // A failed fork loses only this connection.
        if (close(conn) < 0) Error_Quit("Error closing connection socket in parent.");
        waitpid(-1, nullptr, WNOHANG);
    }
}
