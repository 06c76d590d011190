// The text routines of the web server, and its one way of sending.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fixture.h"
#include "socket_pair.h"
#include "webserver/helper.h"

using namespace paneld;

namespace {

TEST(Trim, RemovesEverythingAfterTheLastLetterOrDigit) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"GET / HTTP/1.0\r\n", "GET / HTTP/1.0"},
        {"GET /\r\n", "GET"},  // the slash and the space go too
        {"User-Agent: curl (x)\r\n", "User-Agent: curl (x"},
        {"  \r\n", ""},
        {"?!.", ""},
        {"", ""},
        {"abc", "abc"},
        {" a9 ", " a9"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

std::string clean(std::string text) {
    CleanURL(text.data());
    return text.c_str();
}

TEST(CleanURL, DecodesOnceLeftToRight) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a%20b+c", "/a b c"}, {"/%41", "/A"},
        {"/%2541", "/%41"},  // a decoded '%' is not decoded again
        {"/x%zzy", "/x"},    // no hex digits: value 0 ends the text
        {"/a%00b", "/a"},       {"/%2e%2e/x", "/../x"},
        {"/%2F", "//"},         {"/a%4", "/a\x04"},  // one character left: only it is taken
        {"/a%", "/a"},                               // nothing left: value 0
        {"/%4g", "/\x04"},  // strtol stops at the first non-digit, both are consumed
        {"/%e9x", "/\xe9x"},    {"/%-1", "/\xff"},  // strtol takes the sign; the low 8 bits count
        {"plain", "plain"},     {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(SendOrQuit, AClientThatTakesNothingEndsTheProcess) {
    const auto r = webtest::in_child([] {
        board_test::SocketPair pair;
        net::Connection conn(pair.release_end());
        conn.shutdown_sending();
        Send_or_quit(conn, std::string_view("x"), SEND_PROGRESS_TIME, kSendFailure);
        return std::string("returned");
    });
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.console, "WEBSERV: Error in Writeline()\r\n");
    EXPECT_EQ(webtest::describe_status(r.status), "exit 1");
}

}  // namespace
