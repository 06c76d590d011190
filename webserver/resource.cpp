#include "webserver/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/console.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"

namespace paneld {

namespace {

// Full paths of the resource under htdocs and under cgi: the server root
// (at most 255 characters), the directory and the path must fit.
constexpr size_t kPathBuffer = 512;
char html_root[kPathBuffer];
char cgi_root[kPathBuffer];

// Room for the three pieces of the error page with its status twice.
constexpr size_t kErrorPageBuffer = 256;

constexpr char kFileSendFailure[] = "Error sending file.";

constexpr mode_t kAnyExecuteBit = S_IXUSR | S_IXGRP | S_IXOTH;

bool has_parent_segment(std::string_view path) {
    while (!path.empty()) {
        const size_t slash = path.find('/');
        if (path.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool build_path(char (&path)[kPathBuffer], const char* cwd, const char* dir, const char* resource) {
    const int n = std::snprintf(path, sizeof path, "%s%s%s", cwd, dir, resource);
    return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

int not_found(const char* resource, int error) {
    base::console::linef("STAT ERROR, no file: %s", resource);
    errno = error;
    return -1;
}

// Only regular files are sent: a directory or a device has no body to copy.
int open_static(ReqInfo* reqinfo, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return -1;
    }
    reqinfo->root = html_root;
    const int fd = open(html_root, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) reqinfo->length = static_cast<long>(st.st_size);
    return fd;
}

// Sends the file, ending the child when the client takes nothing for the
// progress time or the copy fails.
void send_file_or_quit(net::Connection& conn, int file, std::chrono::milliseconds progress) {
    if (conn.send_file(file, progress) == net::Io::kDone) return;
    // Whether the file or the client failed: reading the byte the copy
    // stopped at tells.
    char byte;
    if (pread(file, &byte, 1, lseek(file, 0, SEEK_CUR)) < 0) Error_Quit("Error reading from file.");
    Error_Quit(kFileSendFailure);
}

}  // namespace

int Check_Resource(ReqInfo* reqinfo) {
    std::string& path = reqinfo->resource;
    CleanURL(path.data());
    path.resize(std::strlen(path.c_str()));
    reqinfo->root = nullptr;
    if (path.ends_with('/')) path += "index.html";  // the parser reserved the room
    const char* const resource = path.c_str();
    if (has_parent_segment(path)) return not_found(resource, ENOENT);

    reqinfo->length = -1;
    if (!build_path(html_root, reqinfo->cwd, "/htdocs", resource) ||
        !build_path(cgi_root, reqinfo->cwd, "/cgi", resource)) {
        return not_found(resource, ENAMETOOLONG);
    }
    struct stat st {};
    if (stat(html_root, &st) == 0) return open_static(reqinfo, st);
    const int html_error = errno;
    if (stat(cgi_root, &st) != 0) return not_found(resource, errno);
    if ((st.st_mode & kAnyExecuteBit) == 0) {
        base::console::linef("STAT ERROR, not executable file: %s", cgi_root);
        errno = html_error;
        return -1;
    }
    reqinfo->cgi = true;
    reqinfo->root = cgi_root;
    return 0;
}

void Return_Resource(net::Connection& conn, int resource, const ReqInfo* reqinfo,
                     std::chrono::milliseconds progress) {
    if (!reqinfo->cgi) {
        send_file_or_quit(conn, resource, progress);
    } else if (reqinfo->length > 0) {
        Send_or_quit(conn, {reqinfo->content->data(), static_cast<size_t>(reqinfo->length)},
                     progress, "Error sending content.");
    }
}

size_t Return_Error_Msg(net::Connection& conn, const ReqInfo* reqinfo,
                        std::chrono::milliseconds progress) {
    char page[kErrorPageBuffer];
    const int n = std::snprintf(page, sizeof page,
                                "<HTML>\n<HEAD>\n<TITLE>Server Error %d</TITLE>\n</HEAD>\n\n"
                                "<BODY>\n<H1>Server Error %d</H1>\n"
                                "<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n",
                                reqinfo->status, reqinfo->status);
    Send_or_quit(conn, {page, static_cast<size_t>(n)}, progress, kSendFailure);
    return static_cast<size_t>(n);
}

}  // namespace paneld
