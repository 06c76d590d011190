#include "webserver/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace paneld {

namespace {

// `path: reason`, or `path: reason: fix` when a fix is given.
std::string named_reason(const std::string& path, int error, const char* fix = nullptr) {
    std::string line = path + ": " + std::strerror(error);
    if (fix != nullptr) line += std::string(": ") + fix;
    return line;
}

// The error of using `path` as a folder to read and enter, or 0.
int folder_error(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // As the effective user: the one whose rights paneld serves with.
    return faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

std::optional<RootProblem> root_problem(const std::string& root) {
    constexpr const char* kUnreadable = "the user paneld runs as must be able to read and enter it";
    // An empty root is the file system's: its folders are /htdocs and /cgi.
    if (!root.empty()) {
        if (const int error = folder_error(root); error != 0) {
            return RootProblem{"Can't use the server root directory.",
                               named_reason(root, error, error == EACCES ? kUnreadable : nullptr)};
        }
    }
    const std::string htdocs = root + "/htdocs";
    if (const int error = folder_error(htdocs); error != 0) {
        return RootProblem{
            "Can't serve the htdocs directory of the server root.",
            named_reason(htdocs, error,
                         error == EACCES ? kUnreadable : "the files served go in this folder")};
    }
    return std::nullopt;
}

}  // namespace paneld
