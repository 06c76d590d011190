// Small helpers for the web server tests: a temporary directory tree, and
// running code in a forked process with its console captured (the server's
// fatal errors end the process, and its console lines are part of what it does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace webtest {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Creates the file (and missing parent directories) with this content and mode.
    void write(const std::string& relative, std::string_view content, mode_t mode = 0644) const;
    void make_dir(const std::string& relative) const;

private:
    std::string path_;
};

struct ChildResult {
    std::string text;     // what the function returned
    std::string console;  // what the process wrote to standard output and error
    int status = -1;      // wait status of the process
};

// Runs `child` in a forked process with its standard output and error
// captured, while `parent` (if given) runs here; waits for the process.
ChildResult in_child(const std::function<std::string()>& child,
                     const std::function<void()>& parent = {});

// "exit N" or "signal N" for a wait status.
std::string describe_status(int status);

// The state letter of a process in /proc ('Z' for one that ended and was
// not reaped yet), or '\0' once it is gone.
char process_state(pid_t pid);

// Waits until the process is gone or a zombie; false when it still runs
// after the limit.
bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit);

}  // namespace webtest
