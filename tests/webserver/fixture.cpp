/*
 * Gives the web server tests a throwaway directory tree and a way to run code in a forked child,
 * getting back its returned string and its console output. in_child sends the child's standard
 * output and error into one pipe and the child's return value into a second. It runs parent
 * meanwhile, drains both pipes with poll, then reaps the child. process_state and wait_until_ended
 * read /proc to tell when a process is gone or left a zombie.
 */
#include "fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace webtest {
namespace {

// write may take only part of the bytes, so it loops; an interrupted write is retried, and any
// other error or a zero return stops silently with the rest unwritten.
void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads both pipes until both are closed.
void read_both(int fds[2], std::string* texts[2]) {
    char buf[8192];
    // Both pipes are read together so the child never blocks on a full pipe while the other is
    // drained. A finished descriptor becomes -1, which poll ignores, and the loop ends once both
    // are -1.
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
}

}  // namespace

TempDir::TempDir() {
    char templ[] = "/tmp/paneld-test-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    chmod(templ, 0755);  // other users must be able to walk the tree
    path_ = templ;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // FTW_DEPTH visits a directory's contents before the directory itself, so remove finds each
    // directory empty; FTW_PHYS removes symbolic links rather than following them.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Creates each prefix in turn, so "a/b" makes path/a and then path/a/b; mkdir failures, such as an
// existing directory, are ignored.
void TempDir::make_dir(const std::string& relative) const {
    std::string at = path_;
    size_t start = 0;
    while (start < relative.size()) {
        const size_t slash = relative.find('/', start);
        const size_t end = slash == std::string::npos ? relative.size() : slash;
        at += "/" + relative.substr(start, end - start);
        mkdir(at.c_str(), 0755);
        start = end + 1;
    }
}

void TempDir::write(const std::string& relative, std::string_view content, mode_t mode) const {
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos) make_dir(relative.substr(0, slash));
    const std::string full = path_ + "/" + relative;
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << full;
    write_fd(fd, content);
    // fchmod sets the exact mode, which the umask would otherwise cut from the mode given to open.
    fchmod(fd, mode);
    close(fd);
}

ChildResult in_child(const std::function<std::string()>& child,
                     const std::function<void()>& parent) {
    ChildResult result;
    int text_pipe[2];
    int console_pipe[2];
    if (pipe(text_pipe) != 0 || pipe(console_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    // Pending stdio output is flushed before fork so it is not written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(text_pipe[0]);
        close(console_pipe[0]);
        dup2(console_pipe[1], STDOUT_FILENO);
        dup2(console_pipe[1], STDERR_FILENO);
        close(console_pipe[1]);
        const std::string text = child();
        // _exit skips stdio's flushing, so the child's buffered console output must go out here.
        std::fflush(nullptr);
        write_fd(text_pipe[1], text);
        _exit(0);
    }
    // The parent drops its write ends; otherwise read_both would never see end of file and would
    // wait forever.
    close(text_pipe[1]);
    close(console_pipe[1]);
    if (pid < 0) {
        close(text_pipe[0]);
        close(console_pipe[0]);
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (parent) parent();
    int fds[2] = {text_pipe[0], console_pipe[0]};
    std::string* texts[2] = {&result.text, &result.console};
    read_both(fds, texts);
    waitpid(pid, &result.status, 0);
    return result;
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // rfind is used because the name in parentheses may itself hold ')' or spaces; the state
    // letter follows ") ". A missing file gives an empty line and so '\0'.
    const size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '\0' : line[name_end + 2];
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const char state = process_state(pid);
        if (state == '\0' || state == 'Z') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace webtest
