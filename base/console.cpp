#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace base::console {
namespace {

// A line longer than this is written whole through the heap; most fit on
// the stack, so a line costs no allocation.
constexpr std::size_t kStackLine = 512;

// One write(2) for the whole text: a pipe keeps writes of up to PIPE_BUF
// bytes whole, and a terminal or a file one call's bytes together.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads the console: nothing to tell anyone
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_line(int fd, std::string_view text) {
    if (text.size() + kLineEnd.size() <= kStackLine) {
        char buffer[kStackLine];
        text.copy(buffer, text.size());
        kLineEnd.copy(buffer + text.size(), kLineEnd.size());
        write_all(fd, std::string_view(buffer, text.size() + kLineEnd.size()));
        return;
    }
    std::string whole;
    whole.reserve(text.size() + kLineEnd.size());
    whole.append(text).append(kLineEnd);
    write_all(fd, whole);
}

// Writes the formatted text, and the line end when `whole` (else the text
// as it is, for a part of a line or a text that brings its own ends).
void write_formatted(int fd, bool whole, const char* format, va_list args) {
    const auto put = [fd, whole](std::string_view text) {
        if (whole) {
            write_line(fd, text);
        } else {
            write_all(fd, text);
        }
    };
    char buffer[kStackLine];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        put(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else {
        std::string text(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.pop_back();
        put(text);
    }
    va_end(again);
}

}  // namespace

void line(std::string_view text) { write_line(STDOUT_FILENO, text); }

void error_line(std::string_view text) { write_line(STDERR_FILENO, text); }

void linef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(STDOUT_FILENO, true, format, args);
    va_end(args);
}

void error_linef(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(STDERR_FILENO, true, format, args);
    va_end(args);
}

void part(std::string_view text) { write_all(STDOUT_FILENO, text); }

void partf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_formatted(STDOUT_FILENO, false, format, args);
    va_end(args);
}

}  // namespace base::console
