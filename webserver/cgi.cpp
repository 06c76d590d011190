#include "webserver/cgi.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "webserver/reqhead.h"

namespace {

// Bytes taken from the pipe per read.
constexpr size_t kPipeBlock = 4096;

// The script's output as it arrives, up to MAX_CGI_OUTPUT bytes.
struct Output {
    std::string text;
    const char* failure = nullptr;  // why the output is not kept, or null

    void append(const char* bytes, size_t n) {
        if (failure != nullptr) return;  // keep draining, store nothing
        if (text.size() + n > MAX_CGI_OUTPUT) return fail("execute_cgi: output too long\r");
        try {
            text.append(bytes, n);
        } catch (const std::bad_alloc&) {
            fail("execute_cgi: out of memory\r");
        }
    }

    void fail(const char* why) {
        failure = why;
        text = std::string();  // gives the memory back
    }
};

// Reads the pipe to its end, so the script never blocks on a full pipe.
void collect(int fd, Output& out) {
    char block[kPipeBlock];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // end of output, or a read error that ends it
        out.append(block, static_cast<size_t>(n));
    }
}

// Stores the output as text: it ends at its first NUL byte.
bool store(Output& out, ReqInfo* reqinfo) {
    if (out.failure != nullptr) {
        std::puts(out.failure);
        return false;
    }
    out.text.resize(std::strlen(out.text.c_str()));
    reqinfo->length = static_cast<long>(out.text.size());
    reqinfo->content = std::move(out.text);  // the body has been handed to the script
    return true;
}

// The exit status of a process that could not become the script, as a
// shell reports a command it cannot run.
constexpr int kCannotStart = 127;

// Makes `pipe_write` the standard output that the script will have. Moved
// onto itself (when the server's own standard output was closed) it keeps
// its close-on-exec flag, so that is cleared instead.
bool pipe_to_standard_output(int pipe_write) {
    if (pipe_write == STDOUT_FILENO) return fcntl(pipe_write, F_SETFD, 0) == 0;
    return dup2(pipe_write, STDOUT_FILENO) == STDOUT_FILENO;
}

// Starts the script with the pipe as its standard output. vfork lends this
// process's memory to the child until it becomes the script, so no page
// tables are copied, which is most of the cost of starting a small script.
// The child only moves descriptors and calls exec; paneld installs no signal
// handler that could run in the borrowed memory. Returns the child, or -1.
pid_t start_script(int conn, int pipe_write, ReqInfo* reqinfo) {
    // The body is one argument, and like every argument it ends at a NUL.
    char* const argv[] = {reqinfo->resource.data(), const_cast<char*>(reqinfo->cwd),
                          reqinfo->content ? reqinfo->content->data() : nullptr, nullptr};
    const char* const program = reqinfo->root;
    const pid_t pid = vfork();
    if (pid != 0) return pid;
    if (!pipe_to_standard_output(pipe_write)) _exit(kCannotStart);
    // The script does not talk to the client; both pipe ends close on exec.
    // The descriptor is closed directly: this process shares the parent's
    // memory, where the connection must stay its owner.
    if (conn > STDERR_FILENO) close(conn);
    execv(program, argv);
    _exit(kCannotStart);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int execute_cgi(const net::Connection& conn, ReqInfo* reqinfo) {
    int cgi_pipe[2];
    if (pipe2(cgi_pipe, O_CLOEXEC) != 0) {
        std::puts("execute_cgi: pipe failed\r");
        return -1;
    }
    const pid_t pid = start_script(conn.fd(), cgi_pipe[1], reqinfo);
    close(cgi_pipe[1]);  // so that the script's end is seen as end of stream
    if (pid < 0) {
        std::puts("execute_cgi: fork failed\r");
        close(cgi_pipe[0]);
        return -1;
    }
    Output out;
    collect(cgi_pipe[0], out);
    close(cgi_pipe[0]);
    const bool stored = store(out, reqinfo);
    const int status = wait_for(pid);
    return stored ? status : -1;
}
