// paneld: serves the board's pages from ROOT/htdocs and runs the scripts in
// ROOT/cgi, one child process per connection.
//   usage: paneld [ROOT]    (default: the current directory)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "accept_failure.h"
#include "helper.h"
#include "listener.h"
#include "servreq.h"

namespace {

// The server root: at most 255 characters and the terminator.
constexpr size_t kRootBuffer = 256;
char cwd[kRootBuffer];

constexpr uint16_t kPort = 80;

// Longest wait for a client to take the response and stop sending after its
// request was answered without reading all of it.
constexpr int kDrainSeconds = 2;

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
    const net::Listener listener = net::open_listener(kPort);
    if (listener.fd < 0) Error_Quit(listener.failure);
    return listener.fd;
}

void report_accept_failure(int error) { std::printf("accept failed: %s\r\n", std::strerror(error)); }

void handle_accept_failure(int error) {
    if (!net::ride_out_accept_failure(error, report_accept_failure)) Error_Quit("Error calling accept()");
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
