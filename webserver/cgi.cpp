#include "webserver/cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "webserver/reqhead.h"

namespace paneld {

namespace {

// Bytes taken from the pipe per read.
constexpr size_t kPipeBlock = 4096;

// The script's output as it arrives, up to MAX_CGI_OUTPUT bytes.
struct Output {
    std::string text;
    const char* failure = nullptr;  // why the output is not kept, or null

    void append(const char* bytes, size_t n) {
        if (failure != nullptr) return;  // keep draining, store nothing
        if (text.size() + n > MAX_CGI_OUTPUT) return fail("execute_cgi: output too long");
        try {
            text.append(bytes, n);
        } catch (const std::bad_alloc&) {
            fail("execute_cgi: out of memory");
        }
    }

    void fail(const char* why) {
        failure = why;
        text = std::string();  // gives the memory back
    }
};

// Longest wait for a killed script to be gone. SIGKILL ends a process at
// once unless it sleeps in the kernel; one that outlasts this is reaped by
// init once this child has ended.
constexpr std::chrono::seconds kKilledScriptWait{1};

// Reads the pipe to its end, so the script never blocks on a full pipe;
// false when the deadline came first.
bool collect(int fd, Output& out, net::Deadline deadline) {
    char block[kPipeBlock];
    for (;;) {
        const net::Io ready = net::wait_until(fd, POLLIN, deadline);
        if (ready == net::Io::kTimedOut) return false;
        const ssize_t n = ready == net::Io::kDone ? read(fd, block, sizeof block) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;  // end of output, or a failure that ends it
        out.append(block, static_cast<size_t>(n));
    }
}

// Stores the output as text: it ends at its first NUL byte.
bool store(Output& out, ReqInfo* reqinfo) {
    if (out.failure != nullptr) {
        base::console::line(out.failure);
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
    // A group of its own, so that stopping it stops what it started too.
    // The parent resumes only after the exec, when the group is there.
    if (setpgid(0, 0) != 0 || !pipe_to_standard_output(pipe_write)) _exit(kCannotStart);
    // The script does not talk to the client; both pipe ends close on exec.
    // The descriptor is closed directly: this process shares the parent's
    // memory, where the connection must stay its owner.
    if (conn > STDERR_FILENO) close(conn);
    execv(program, argv);
    _exit(kCannotStart);
}

// Holds SIGCHLD blocked while it lives: the signal's default action drops
// it, and blocked it stays pending until sigtimedwait takes it.
class ScriptEndHeld {
public:
    ScriptEndHeld() {
        sigemptyset(&ended_);
        sigaddset(&ended_, SIGCHLD);
        sigprocmask(SIG_BLOCK, &ended_, &previous_);
    }
    ~ScriptEndHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    ScriptEndHeld(const ScriptEndHeld&) = delete;
    ScriptEndHeld& operator=(const ScriptEndHeld&) = delete;

    // False when the deadline came before a child ended.
    bool wait(net::Deadline deadline) const {
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - net::Clock::now());
        if (left.count() <= 0) return false;
        const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
        const timespec wait{static_cast<time_t>(seconds.count()),
                            static_cast<long>((left - seconds).count())};
        return sigtimedwait(&ended_, nullptr, &wait) >= 0 || errno == EINTR;
    }

private:
    sigset_t ended_{};
    sigset_t previous_{};
};

// The script's wait status, -1 when it cannot be waited for, or nothing
// when the deadline came first.
std::optional<int> wait_for(pid_t pid, net::Deadline deadline) {
    const ScriptEndHeld held;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 && errno != EINTR) return -1;
        if (ended == 0 && !held.wait(deadline)) return std::nullopt;
    }
}

// The living and unreaped children of this process, from /proc (empty
// when it cannot be read). The process serving a connection has one
// thread, so its own task lists them all.
std::vector<pid_t> own_children() {
    const std::string list = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    std::ifstream file(list);
    std::vector<pid_t> children;
    for (pid_t pid = 0; file >> pid;) children.push_back(pid);
    return children;
}

// Kills the script and every process of its group, and reaps it; then
// every process it started that left the group (setsid, setpgid). This
// process is their subreaper: each that lost its parent is now its child,
// and each round kills and reaps the children there are, whose own then
// come here, until none is left or the wait is over.
void stop_script(pid_t pid) {
    const net::Deadline deadline = net::deadline_in(kKilledScriptWait);
    kill(-pid, SIGKILL);
    wait_for(pid, deadline);
    while (net::Clock::now() < deadline) {
        const std::vector<pid_t> children = own_children();
        if (children.empty()) return;
        for (const pid_t child : children) kill(child, SIGKILL);
        for (const pid_t child : children) wait_for(child, deadline);
    }
}

}  // namespace

int execute_cgi(const net::Connection& conn, ReqInfo* reqinfo, std::chrono::seconds script_time) {
    int cgi_pipe[2];
    if (pipe2(cgi_pipe, O_CLOEXEC) != 0) {
        base::console::line("execute_cgi: pipe failed");
        return -1;
    }
    const net::Deadline deadline = net::deadline_in(script_time);
    // What the script starts and leaves behind comes to this process, not
    // to init, so that a script past its time can be ended whole. This
    // process serves one request and then ends, and with it the role.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = start_script(conn.fd(), cgi_pipe[1], reqinfo);
    close(cgi_pipe[1]);  // so that the script's end is seen as end of stream
    if (pid < 0) {
        base::console::line("execute_cgi: fork failed");
        close(cgi_pipe[0]);
        return -1;
    }
    Output out;
    const bool output_ended = collect(cgi_pipe[0], out, deadline);
    close(cgi_pipe[0]);
    const std::optional<int> status = output_ended ? wait_for(pid, deadline) : std::nullopt;
    if (!status) {
        stop_script(pid);
        base::console::linef("execute_cgi: script time of %lld s passed, script stopped",
                             static_cast<long long>(script_time.count()));
        return CGI_TOO_SLOW;
    }
    return store(out, reqinfo) ? *status : -1;
}

}  // namespace paneld
