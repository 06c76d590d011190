// The whole request path of paneld on arbitrary bytes: reading and parsing
// the request, resolving the resource under a small server root, running
// its scripts and sending the response or the error page.
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "webserver/servreq.h"

namespace {

std::string root;

void write_file(const std::string& relative, std::string_view content, mode_t mode) {
    const std::string path = root + "/" + relative;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        std::perror(path.c_str());
        std::abort();
    }
    close(fd);
}

void remove_root() {
    nftw(
        root.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// A root with what the lookup tells apart: files, an index in a
// sub-directory, a bare directory, a script that echoes its body, one that
// fails and one without an execute bit.
void make_root() {
    char templ[] = "/tmp/paneld-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    root = templ;
    std::atexit(remove_root);
    for (const char* dir : {"htdocs", "htdocs/sub", "htdocs/dir", "cgi"})
        mkdir((root + "/" + dir).c_str(), 0755);
    write_file("htdocs/index.html", "<p>index</p>\n", 0644);
    write_file("htdocs/sub/index.html", "sub\n", 0644);
    write_file("htdocs/icon.svg", "<svg/>\n", 0644);
    write_file("htdocs/same.sh", "static\n", 0644);
    write_file("cgi/echo.sh", "#!/bin/sh\nprintf '%s' \"$2\"\n", 0755);
    write_file("cgi/same.sh", "#!/bin/sh\necho script\n", 0755);
    write_file("cgi/fail.sh", "#!/bin/sh\necho oops\nexit 1\n", 0755);
    write_file("cgi/plain.sh", "#!/bin/sh\necho never\n", 0644);
}

// Queues what the socket takes without waiting; the rest of a very long
// input is cut, as a client's would be when the server stops reading.
void send_what_fits(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void discard_response(int fd) {
    char sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_root();
    // The request path's console lines would bury the fuzzer's own report.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

// The request arrives whole and the client then ends its side, so no read
// waits for the request's time limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    send_what_fits(sv[1], data, size);
    shutdown(sv[1], SHUT_WR);
    Service_Request(sv[0], root.c_str());
    discard_response(sv[1]);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
