#include "webserver/helper.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/console.h"

namespace paneld {

void Error_Quit(const char* msg) {
    base::console::error_linef("WEBSERV: %s", msg);
    // _exit keeps a forked child from running anything the parent
    // registered for its own exit; the console holds nothing back.
    _exit(1);
}

void Error_Quit(const char* msg, const std::string& cause) {
    base::console::error_linef("WEBSERV: %s\r\nWEBSERV: %s", msg, cause.c_str());
    _exit(1);
}

void Send_or_quit(net::Connection& conn, std::span<const char> bytes,
                  std::chrono::milliseconds progress, const char* failure) {
    if (!conn.send_progressing(bytes, progress)) Error_Quit(failure);
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isalnum(static_cast<unsigned char>(text.back())) == 0) {
        text.remove_suffix(1);
    }
    return text;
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

}  // namespace paneld
