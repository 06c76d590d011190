// The text routines and line reading of the web server.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "socket_pair.h"
#include "webserver/helper.h"

namespace {

using namespace std::chrono_literals;

std::string apply(void (*fn)(char*), std::string text) {
    text.push_back('\0');
    fn(text.data());
    return text.c_str();
}

TEST(Trim, RemovesEverythingAfterTheLastLetterOrDigit) {
    const struct {
        const char* in;
        const char* out;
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
    for (const auto& c : cases) {
        EXPECT_EQ(apply([](char* b) { Trim(b); }, c.in), c.out) << c.in;
    }
}

TEST(StrUpper, UpperCasesLettersOnly) {
    EXPECT_EQ(apply([](char* b) { StrUpper(b); }, "content-Length 12 :x"), "CONTENT-LENGTH 12 :X");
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
    for (const auto& c : cases) {
        EXPECT_EQ(apply(CleanURL, c.in), c.out) << c.in;
    }
}

using board_test::SocketPair;

TEST(Readline, TakesOneLineAndLeavesTheRest) {
    SocketPair s;
    s.send("GET / HTTP/1.0\r\nHost: x\r\n\r\nbody");
    char line[64];
    EXPECT_EQ(Readline(s.end, line, sizeof line), 16);
    EXPECT_STREQ(line, "GET / HTTP/1.0\r\n");
    EXPECT_EQ(Readline(s.end, line, sizeof line), 9);
    EXPECT_STREQ(line, "Host: x\r\n");
    EXPECT_EQ(Readline(s.end, line, sizeof line), 2);
    EXPECT_EQ(s.rest(), "body");
}

TEST(Readline, CutsALongLineAndReadsItsRestNext) {
    SocketPair s;
    s.send("abcdefghij\n");
    char line[5];
    EXPECT_EQ(Readline(s.end, line, sizeof line), 4);
    EXPECT_STREQ(line, "abcd");
    EXPECT_EQ(Readline(s.end, line, sizeof line), 4);
    EXPECT_STREQ(line, "efgh");
    EXPECT_EQ(Readline(s.end, line, sizeof line), 3);
    EXPECT_STREQ(line, "ij\n");
}

TEST(Readline, EndOfStream) {
    SocketPair s;
    s.send("partial");
    shutdown(s.peer, SHUT_WR);
    char line[64] = "untouched";
    EXPECT_EQ(Readline(s.end, line, sizeof line), 7);  // the stream's end ends the line
    EXPECT_STREQ(line, "partial");
    std::strcpy(line, "untouched");
    EXPECT_EQ(Readline(s.end, line, sizeof line), 0);
    EXPECT_STREQ(line, "untouched");
}

TEST(Readline, LineArrivingInPiecesIsJoined) {
    SocketPair s;
    std::thread writer([&] {
        s.send("GET /in");
        std::this_thread::sleep_for(50ms);
        s.send("dex.html HTTP/1.0\r\nnext");
    });
    const Budget budget = Start_Budget(5);
    char line[64];
    EXPECT_EQ(Readline(s.end, line, sizeof line, &budget), 26);
    writer.join();
    EXPECT_STREQ(line, "GET /index.html HTTP/1.0\r\n");
    EXPECT_EQ(s.rest(), "next");
}

TEST(Readline, PeerStoppingMidLineIsBoundedByTheBudget) {
    SocketPair s;
    s.send("GET / HT");
    const Budget budget = Start_Budget(1);
    char line[64];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Readline(s.end, line, sizeof line, &budget), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
}

TEST(Writeline, FailureEndsTheProcess) {
    const auto r = webtest::in_child([] {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        shutdown(sv[0], SHUT_WR);
        signal(SIGPIPE, SIG_IGN);
        Writeline(sv[0], "x", 1);
        return std::string("returned");
    });
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.console, "WEBSERV: Error in Writeline()\n");
    EXPECT_EQ(webtest::describe_status(r.status), "exit 1");
}

}  // namespace
