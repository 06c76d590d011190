// The access log's line: its fields, and what a client sends shown safely.
#include <string>

#include <gtest/gtest.h>

#include "webserver/access_log.h"

using namespace paneld;

namespace {

using namespace std::string_literals;

// 2023-11-14 22:13:20 UTC.
constexpr std::time_t kTime = 1700000000;

TEST(AccessLogLine, CommonLogFormatWithTheRequestLineEscaped) {
    const struct {
        const char* what;
        std::string request_line;
        std::string user;
        int status;
        size_t bytes;
        std::string line;
    } cases[] = {
        {"file", "GET /index.html HTTP/1.0", "", 200, 26,
         "10.0.0.2 - - [14/Nov/2023:22:13:20 +0000] \"GET /index.html HTTP/1.0\" 200 26\n"},
        {"signed in", "GET /status.sh HTTP/1.0", "ann", 200, 7,
         "10.0.0.2 - ann [14/Nov/2023:22:13:20 +0000] \"GET /status.sh HTTP/1.0\" 200 7\n"},
        {"a forged line", "GET /x\r\n10.0.0.9 - - [x] \"GET / HTTP/1.0\" 200 1\r\nGET /y", "", 404,
         0,
         "10.0.0.2 - - [14/Nov/2023:22:13:20 +0000] \"GET /x\\x0d\\x0a10.0.0.9 - - [x] "
         "\\x22GET / HTTP/1.0\\x22 200 1\\x0d\\x0aGET /y\" 404 0\n"},
        {"terminal escapes, NUL, DEL, backslash, high bytes",
         "GET /\x1b[31m\0\x7f\\\xc3\xa9 HTTP/1.0"s, "", 400, 0,
         "10.0.0.2 - - [14/Nov/2023:22:13:20 +0000] \"GET /\\x1b[31m\\x00\\x7f\\x5c\\xc3\\xa9 "
         "HTTP/1.0\" 400 0\n"},
        {"a blank request line", "", "", 501, 181,
         "10.0.0.2 - - [14/Nov/2023:22:13:20 +0000] \"\" 501 181\n"},
        {"a user with a space and a tab", "GET / HTTP/1.0", "a b\tc", 200, 1,
         "10.0.0.2 - a\\x20b\\x09c [14/Nov/2023:22:13:20 +0000] \"GET / HTTP/1.0\" 200 1\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access_log_line({"10.0.0.2", kTime, c.request_line, c.status, c.bytes, c.user}),
                  c.line)
            << c.what;
    }
}

// However long and however many bytes must be escaped, a line stays within
// what one write takes whole.
TEST(AccessLogLine, ALongRequestLineIsCutAndMarked) {
    for (const char fill : {'a', '\x01'}) {
        const std::string request = "GET /" + std::string(1017, fill);
        const std::string line = access_log_line(
            {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", kTime, request, 404, 181, "ann"});
        EXPECT_LE(line.size(), kAccessLineMost);
        EXPECT_TRUE(line.ends_with("\" 404 181\n")) << line;
        // Cut only when it had to be: escaped four times over, not plain.
        EXPECT_EQ(line.find("\\x01...\"") != std::string::npos, fill == '\x01') << line;
    }
}

}  // namespace
