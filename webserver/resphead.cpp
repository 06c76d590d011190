#include "webserver/resphead.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "webserver/helper.h"
#include "webserver/reqhead.h"

namespace paneld {

namespace {

constexpr char kServerVersion[] = "1.0";

// Room for the longest header: status line, Server, Content-Type and
// Content-Length lines take well under 200 bytes, and a session cookie's
// line (its user name bounded by the password file's rules) under 400.
constexpr size_t kHeaderBuffer = 768;

// Appends formatted text to a header being built; the formats used here
// always fit kHeaderBuffer.
class HeaderText {
public:
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        va_end(args);
        if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<size_t>(n));
    }
    void send_or_quit(net::Connection& conn, std::chrono::milliseconds progress) const {
        Send_or_quit(conn, {text_, used_}, progress, kSendFailure);
    }

private:
    char text_[kHeaderBuffer] = {};
    size_t used_ = 0;
};

}  // namespace

const char* get_mime_type(const char* name) {
    static constexpr struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".png", "image/png"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".au", "audio/basic"},
        {".wav", "audio/wav"},
        {".avi", "video/x-msvideo"},
        {".mpeg", "video/mpeg"},
        {".mpg", "video/mpeg"},
        {".mp3", "audio/mpeg"},
        {".sh", "application/json"},
        // What browsers insist on: an SVG image, a module script, a font,
        // a WebAssembly module and data files are refused without their type.
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".txt", "text/plain"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
        {".mjs", "text/javascript"},
    };
    const char* const dot = std::strrchr(name, '.');
    if (dot == nullptr) return nullptr;
    for (const auto& t : kTypes) {
        if (std::strcmp(dot, t.extension) == 0) return t.type;
    }
    return nullptr;
}

// The whole header goes out in one write: the lines are the same, and the
// client gets them in one segment instead of one per line.
void Output_HTTP_HeadersOK(net::Connection& conn, const ReqInfo* reqinfo,
                           std::chrono::milliseconds progress) {
    HeaderText h;
    h.add("HTTP/1.0 %d OK\r\n", reqinfo->status);
    h.add("Server: Orvex Embedded Server (%s)\r\n", kServerVersion);
    if (const char* type = get_mime_type(reqinfo->resource.c_str()))
        h.add("Content-Type: %s\r\n", type);
    if (reqinfo->length >= 0) h.add("Content-Length: %ld\r\n", reqinfo->length);
    h.add("%s\r\n", reqinfo->header_lines.c_str());
    h.send_or_quit(conn, progress);
}

void Output_HTTP_HeadersError(net::Connection& conn, const ReqInfo* reqinfo,
                              std::chrono::milliseconds progress) {
    HeaderText h;
    h.add("HTTP/1.0 %d %s\r\n", reqinfo->status, reqinfo->reason);
    h.add("Server: Orvex Embedded Server (%s)\r\n", kServerVersion);
    h.add("Content-Type: text/html\r\n");
    h.add("%s\r\n", reqinfo->header_lines.c_str());
    h.send_or_quit(conn, progress);
}

}  // namespace paneld
