#include "webserver/helper.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void Error_Quit(const char* msg) {
    std::fprintf(stderr, "WEBSERV: %s\n", msg);
    // Diagnostic lines written so far must not be lost; _exit keeps a forked
    // child from running anything the parent registered for its own exit.
    std::fflush(stdout);
    _exit(1);
}

namespace {

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
int remaining_ms(const Budget& budget) {
    const timespec t = now();
    const long long left_ns =
        (static_cast<long long>(budget.deadline.tv_sec) - t.tv_sec) * 1000000000LL +
        (budget.deadline.tv_nsec - t.tv_nsec);
    return left_ns > 0 ? static_cast<int>((left_ns + 999999) / 1000000) : 0;
}

// Takes `count` bytes that a peek has shown to be queued.
void consume_or_quit(int sockd, char* vptr, size_t count) {
    while (count > 0) {
        const ssize_t n = recv(sockd, vptr, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Error_Quit("Error in Readline()");
        vptr += n;
        count -= static_cast<size_t>(n);
    }
}

}  // namespace

Budget Start_Budget(int seconds) {
    Budget b{now()};
    b.deadline.tv_sec += seconds;
    return b;
}

int Wait_Readable_or_quit(int sockd, const Budget& budget) {
    for (;;) {
        pollfd p{sockd, POLLIN, 0};
        const int r = poll(&p, 1, remaining_ms(budget));
        if (r > 0) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) Error_Quit("Error calling select() in get_request()");
    }
}

// Peeks at what has arrived and consumes only up to the line feed, so a line
// costs two calls instead of one per byte and the bytes after the line (a
// request body) stay in the socket for whoever reads next.
ssize_t Readline(int sockd, char* vptr, size_t maxlen, const Budget* budget) {
    const size_t room = maxlen > 0 ? maxlen - 1 : 0;
    const int flags = budget != nullptr ? MSG_PEEK | MSG_DONTWAIT : MSG_PEEK;
    size_t stored = 0;
    while (stored < room) {
        char* const at = vptr + stored;
        const ssize_t n = recv(sockd, at, room - stored, flags);
        if (n == 0) {
            if (stored == 0) return 0;  // nothing of a line: the buffer stays as it was
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (budget == nullptr || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                Error_Quit("Error in Readline()");
            }
            if (Wait_Readable_or_quit(sockd, *budget) == 0) return -1;
            continue;
        }
        const auto* line_feed =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(n)));
        const size_t take =
            line_feed != nullptr ? static_cast<size_t>(line_feed - at) + 1 : static_cast<size_t>(n);
        consume_or_quit(sockd, at, take);
        stored += take;
        if (line_feed != nullptr) break;
    }
    if (maxlen > 0) vptr[stored] = '\0';
    return static_cast<ssize_t>(stored);
}

ssize_t Readblock(int sockd, void* vptr, size_t maxlen) { return read(sockd, vptr, maxlen); }

bool Write_All(int sockd, const void* vptr, size_t n) {
    const char* p = static_cast<const char*>(vptr);
    while (n > 0) {
        const ssize_t w = write(sockd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t Writeline(int sockd, const void* vptr, size_t n) {
    if (!Write_All(sockd, vptr, n)) Error_Quit("Error in Writeline()");
    return static_cast<ssize_t>(n);
}

int Trim(char* buffer) {
    size_t len = std::strlen(buffer);
    while (len > 0 && std::isalnum(static_cast<unsigned char>(buffer[len - 1])) == 0) {
        buffer[--len] = '\0';
    }
    return 0;
}

int StrUpper(char* buffer) {
    for (char* p = buffer; *p != '\0'; ++p) {
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    return 0;
}

void CleanURL(char* buffer) {
    const char* in = buffer;
    char* out = buffer;
    while (*in != '\0') {
        if (*in == '+') {
            *out++ = ' ';
            ++in;
        } else if (*in == '%') {
            ++in;
            char hex[3] = {};  // at most two characters, never past the end
            for (size_t k = 0; k < 2 && *in != '\0'; ++k) hex[k] = *in++;
            const char byte = static_cast<char>(std::strtol(hex, nullptr, 16) & 0xFF);
            if (byte == '\0') break;
            *out++ = byte;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}
