// The built paneld on a temporary root, each test in a network namespace of
// its own, answering raw requests (and curl) on 127.0.0.1:80.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "process.h"
#include "server_cases.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using board_test::kAnn;
using board_test::kAnnsHash;
using board_test::kIPv4Loopback;
using board_test::kIPv6Loopback;
using board_test::kListenCases;
using board_test::kUnknownUser;
using board_test::kWrongPassword;
using board_test::ListenCase;

constexpr int kPort = 80;
const std::string kIndex = "<html><p>board</p></html>\n";
const std::string kStatus = "{\"a\":1}";
// A request that has begun and not ended: its child waits for the rest.
const std::string kUnfinished = "GET /index.html HTTP/1.0\r\n";
const std::string kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";

std::string ok_header(const char* type, size_t length) {
    return "HTTP/1.0 200 OK\r\nServer: Orvex Embedded Server (1.0)\r\n"s +
           (type != nullptr ? "Content-Type: "s + type + "\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string error_header(int status, const std::string& reason = "Internal Server Error") {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason +
           "\r\nServer: Orvex Embedded Server (1.0)\r\nContent-Type: text/html\r\n\r\n";
}

std::string error_page(int status) {
    const std::string s = std::to_string(status);
    return "<HTML>\n<HEAD>\n<TITLE>Server Error " + s +
           "</TITLE>\n</HEAD>\n\n<BODY>\n<H1>Server Error " + s +
           "</H1>\n<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n";
}

// The program under test: PANELD_BIN from the test environment, else the
// one built beside this test.
std::string paneld_bin() {
    const char* bin = std::getenv("PANELD_BIN");
    return bin != nullptr ? bin : PANELD_BUILT_BIN;
}

// A small file of /proc; empty when it cannot be read, as when its process
// ended between the open and the read.
std::string read_proc_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The children of a process with their states from /proc ('Z' for one
// that ended and was not reaped yet).
std::map<pid_t, char> children_of(pid_t pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::istringstream list(read_proc_file(task + "/children"));
    std::map<pid_t, char> children;
    for (pid_t child; list >> child;) {
        const char state = webtest::process_state(child);
        if (state != '\0') children[child] = state;
    }
    return children;
}

// Waits until the process has no children left; false when some remain
// after the limit.
bool wait_for_no_children(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!children_of(pid).empty()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// How many times `line` occurs in `text`.
size_t count_of(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// Whether `time` has the form of the Common Log Format's time in UTC, as
// in 16/Dec/2026:18:55:06 +0000.
bool is_log_time(std::string_view time) {
    constexpr std::string_view form = "00/Mon/0000:00:00:00 +0000";
    constexpr size_t zone = form.find('+');
    if (time.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const auto c = static_cast<unsigned char>(time[i]);
        const bool fits = i >= zone               ? time[i] == form[i]
                          : form[i] == '0'        ? std::isdigit(c) != 0
                          : std::isalpha(form[i]) ? std::isalpha(c) != 0
                                                  : time[i] == form[i];
        if (!fits) return false;
    }
    return true;
}

// The access log's lines among a server's console lines, each with its time
// (checked for its form) as [TIME].
std::vector<std::string> access_lines(const std::string& console) {
    constexpr size_t kTimeSize = 26;
    std::vector<std::string> lines;
    std::istringstream in(console);
    for (std::string text; std::getline(in, text);) {
        const size_t open = text.find(" [");
        if (open == std::string::npos || !is_log_time(text.substr(open + 2, kTimeSize)) ||
            text.compare(open + 2 + kTimeSize, 3, "] \"") != 0) {
            continue;
        }
        lines.push_back(text.substr(0, open) + " [TIME]" + text.substr(open + 3 + kTimeSize));
    }
    return lines;
}

// Samples a server's children until stopped: the most there were at once,
// and the longest that an ended one stayed unreaped.
class ChildWatch {
public:
    explicit ChildWatch(pid_t server) : thread_([this, server] { watch(server); }) {}
    ~ChildWatch() { stop(); }

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t most_at_once() const { return most_; }
    Clock::duration longest_zombie() const { return longest_zombie_; }

private:
    void watch(pid_t server) {
        std::map<pid_t, Clock::time_point> ended;  // first seen as a zombie
        while (!done_) {
            const auto children = children_of(server);
            const auto now = Clock::now();
            most_ = std::max(most_, children.size());
            for (const auto& [pid, state] : children) {
                if (state != 'Z') continue;
                const auto first = ended.emplace(pid, now).first->second;
                longest_zombie_ = std::max(longest_zombie_, now - first);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> done_{false};
    size_t most_ = 0;
    Clock::duration longest_zombie_{};
    std::thread thread_;  // last: starts once the fields above exist
};

class Paneld : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(board_test::enter_own_network_namespace(why)) << why;
        root.write("htdocs/index.html", kIndex);
        root.write("htdocs/sub/index.html", "sub\n");
        root.write("htdocs/logo.bin", "\x01\x00\x02"s);
        root.write("htdocs/icon.svg", kIcon);
        root.write("cgi/status.sh", "#!/bin/sh\nprintf '" + kStatus + "'\n", 0755);
        root.write("cgi/echo.sh", "#!/bin/sh\nprintf '%s' \"$2\"\n", 0755);
        root.write("cgi/fail.sh", "#!/bin/sh\necho oops\nexit 1\n", 0755);
        root.write("cgi/killed.sh", "#!/bin/sh\nkill -9 $$\n", 0755);
        root.write("cgi/plain.sh", "#!/bin/sh\necho never\n", 0644);
        root.write("cgi/garbage.sh", "\x01\x02 not a program\n", 0755);
        // Siblings of the content folders, which a target glued to a folder's
        // name would reach.
        root.write("htdocs.bak/old-secret.txt", "secret\n");
        root.write("cgi.old/x.sh", "#!/bin/sh\nprintf old\n", 0755);
    }

    void TearDown() override { board_test::kill_child(server); }

    // Starts paneld with these arguments and waits until it answers (a
    // request with these header lines, when it needs a sign-in).
    void start(const std::vector<std::string>& args, const std::string& sign_in = "") {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        server = board_test::spawn(argv);
        ASSERT_GT(server.pid, 0);
        const std::string answer = exchange("HEAD /index.html HTTP/1.0\r\n" + sign_in + "\r\n");
        if (sign_in.empty()) {
            ASSERT_EQ(answer, ok_header("text/html", kIndex.size())) << server.err;
        } else {
            ASSERT_TRUE(answer.starts_with("HTTP/1.0 200 OK\r\n")) << answer << server.err;
        }
    }
    void start() { start({root.path()}); }

    // Ends the server and collects what it and its children printed.
    void stop() {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
        board_test::drain(server, 2s);
    }

    int connect_server() const { return board_test::connect_loopback(kPort, 5s, address); }

    // Opens `count` connections that each send `request` (a connection that
    // sends nothing takes no child), and waits until a child serves each.
    std::vector<int> hold_children(size_t count, const std::string& request) const {
        // The child that served start()'s request may still be ending (a
        // sanitizer checks for leaks first); until it is gone it counts for
        // its address, and would be taken for one of these.
        EXPECT_TRUE(wait_for_no_children(server.pid, 5s));
        std::vector<int> held;
        for (size_t i = 0; i < count; ++i) {
            held.push_back(connect_server());
            EXPECT_TRUE(board_test::send_all(held.back(), request));
        }
        const auto deadline = Clock::now() + 2s;
        while (children_of(server.pid).size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return held;
    }

    // Sends one request and returns everything up to the server's close.
    std::string exchange(const std::string& request, std::chrono::milliseconds limit = 10s) const {
        const int fd = connect_server();
        if (fd < 0) return "(no connection)";
        board_test::send_all(fd, request);
        std::string got = board_test::recv_until_close(fd, limit);
        close(fd);
        return got;
    }

    webtest::TempDir root;
    std::string program = paneld_bin();
    // Where the test's clients reach the server.
    std::string address = "127.0.0.1";
    board_test::Child server;
};

TEST_F(Paneld, AnswersByteForByte) {
    start();
    const struct {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", ok_header("text/html", kIndex.size()) + kIndex},
        {"GET / HTTP/1.0\r\nUser-Agent: raw (x)\r\nReferer: r\r\n\r\n",
         ok_header("text/html", kIndex.size()) + kIndex},
        {"GET /sub/ HTTP/1.0\r\n\r\n", ok_header("text/html", 4) + "sub\n"},
        {"GET /index.html\r\n", kIndex},  // no version: no header
        {"HEAD /index.html HTTP/1.0\r\n\r\n", ok_header("text/html", kIndex.size())},
        {"GET /logo.bin HTTP/1.0\r\n\r\n", ok_header(nullptr, 3) + "\x01\x00\x02"s},
        {"GET /icon.svg HTTP/1.0\r\n\r\n", ok_header("image/svg+xml", kIcon.size()) + kIcon},
        {"GET /status.sh HTTP/1.0\r\n\r\n", ok_header("application/json", 7) + kStatus},
        {"GET /status.sh?verbose=1&x HTTP/1.0\r\n\r\n", ok_header("application/json", 7) + kStatus},
        {"HEAD /status.sh HTTP/1.0\r\n\r\n", ok_header("application/json", 7)},
        {"GET /status.sh\r\n", kStatus},
        {"POST /echo.sh HTTP/1.0\r\nContent-Length: 3\r\n\r\nx=1",
         ok_header("application/json", 3) + "x=1"},
        {"POST /echo.sh HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         ok_header("application/json", 5) + "EMPTY"},
        {"GET /echo.sh HTTP/1.0\r\n\r\n", ok_header("application/json", 0)},
        {"POST /index.html HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd",
         ok_header("text/html", kIndex.size()) + kIndex},
        {"POST /echo.sh HTTP/1.0\r\nContent-Length: 70000\r\n\r\n",
         error_header(400) + error_page(400)},
        {"GET /missing.html HTTP/1.0\r\n\r\n", error_header(404) + error_page(404)},
        {"GET /missing.html\r\n", error_page(404)},
        {"HEAD /missing.html HTTP/1.0\r\n\r\n", error_header(404)},
        {"GET /sub HTTP/1.0\r\n\r\n", error_header(404) + error_page(404)},
        {"GET /%2e%2e/cgi/status.sh HTTP/1.0\r\n\r\n", error_header(404) + error_page(404)},
        {"GET .bak/old-secret.txt HTTP/1.0\r\n\r\n", error_header(400) + error_page(400)},
        {"GET .bak/old-secret.txt\r\n", error_page(400)},
        {"GET .old/x.sh HTTP/1.0\r\n\r\n", error_header(400) + error_page(400)},
        {"GET cgi.old/x.sh HTTP/1.0\r\n\r\n", error_header(400) + error_page(400)},
        {"GET /plain.sh HTTP/1.0\r\n\r\n", error_header(404) + error_page(404)},
        {"GET /" + std::string(600, 'x') + " HTTP/1.0\r\n\r\n",
         error_header(404) + error_page(404)},
        {"GET /fail.sh HTTP/1.0\r\n\r\n", error_header(500) + error_page(500)},
        {"GET /killed.sh HTTP/1.0\r\n\r\n", error_header(500) + error_page(500)},
        {"GET /garbage.sh HTTP/1.0\r\n\r\n", error_header(500) + error_page(500)},
        {"DELETE /index.html HTTP/1.0\r\nUser-Agent: x\r\n\r\n",
         error_header(501) + error_page(501)},
        {"get /index.html HTTP/1.0\r\n\r\n", error_header(501) + error_page(501)},
        {"GET /\r\n", error_page(501)},  // trimmed to "GET": no method, no version
        // A blank first line, or one that starts with NUL: no method, no version.
        {"\r\n", error_page(501)},
        {" \t \r\nGET /index.html HTTP/1.0\r\n\r\n", error_page(501)},
        {"\0GET /index.html HTTP/1.0\r\n\r\n"s, error_page(501)},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.expected) << c.request;
    stop();
    EXPECT_NE(server.out.find("STAT ERROR, no file: /missing.html\r\n"), std::string::npos)
        << server.out;
    EXPECT_NE(
        server.out.find("STAT ERROR, not executable file: " + root.path() + "/cgi/plain.sh\r\n"),
        std::string::npos)
        << server.out;
    EXPECT_EQ(server.out.find("Request header error"), std::string::npos) << server.out;
    EXPECT_EQ(access_lines(server.out), std::vector<std::string>{}) << "logged without the option";
    EXPECT_EQ(server.err, "");
}

TEST_F(Paneld, FileThatCannotBeReadIsUnauthorized) {
    root.write("htdocs/secret.html", "secret", 0600);
    // Run the server without root's rights so that the file cannot be opened;
    // in this namespace an ordinary user may bind port 80.
    const int fd = open("/proc/sys/net/ipv4/ip_unprivileged_port_start", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0", 1), 1);
    close(fd);
    // That user may not enter the checkout (a clone in a private folder):
    // it runs a copy from a folder that every user can read.
    const webtest::TempDir bin;
    program = bin.path() + "/paneld";
    ASSERT_TRUE(std::filesystem::copy_file(paneld_bin(), program));
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    ASSERT_EQ(seteuid(65534), 0);
    start();
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(exchange("GET /secret.html HTTP/1.0\r\n\r\n"), error_header(401) + error_page(401));
}

// Without root's rights, the added line names the fix: the capability for
// a port below 1024 (this namespace keeps the system's default for them),
// and read rights for a root's htdocs.
TEST_F(Paneld, WithoutRootsRightsTheCauseNamesTheFix) {
    const webtest::TempDir bin;
    program = bin.path() + "/paneld";
    ASSERT_TRUE(std::filesystem::copy_file(paneld_bin(), program));
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    root.write("locked/htdocs/index.html", kIndex);
    std::filesystem::permissions(root.path() + "/locked/htdocs", std::filesystem::perms(0700));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{root.path()},
         "WEBSERV: Couldn't bind listening socket.\r\nWEBSERV: port 80 on 0.0.0.0: Permission "
         "denied: run as root or give paneld the capability: sudo setcap "
         "cap_net_bind_service=+ep " +
             std::filesystem::canonical(program).string() + "\r\n"},
        {{root.path() + "/locked"},
         "WEBSERV: Can't serve the htdocs directory of the server root.\r\nWEBSERV: " +
             root.path() +
             "/locked/htdocs: Permission denied: the user paneld runs as must be able to read and "
             "enter it\r\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(seteuid(65534), 0);
        board_test::Child p = board_test::spawn(argv);
        ASSERT_EQ(seteuid(0), 0);
        const int status = board_test::wait_exit(p, 10s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << webtest::describe_status(status);
        EXPECT_EQ(p.err, c.message);
        board_test::kill_child(p);
    }
}

TEST_F(Paneld, PostBodyArrivingInPieces) {
    start();
    const int fd = connect_server();
    ASSERT_GE(fd, 0);
    for (const char* piece :
         {"POST /echo.sh HTTP/1.0\r\nCon", "tent-Length: 8\r\n\r\n", "ab", "cdefgh"}) {
        ASSERT_TRUE(board_test::send_all(fd, piece));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(board_test::recv_until_close(fd, 10s), ok_header("application/json", 8) + "abcdefgh");
    close(fd);
}

TEST_F(Paneld, SilentClientIsClosedUnansweredAfterFiveSecondsWhileOthersAreServed) {
    start();
    const int silent = connect_server();
    ASSERT_GE(silent, 0);
    const auto start_time = Clock::now();

    // Several clients at once: all connect first, then ask in reverse order.
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(connect_server());
    for (size_t i = clients.size(); i-- > 0;) {
        ASSERT_TRUE(board_test::send_all(clients[i], i % 2 == 0
                                                         ? "GET /index.html HTTP/1.0\r\n\r\n"
                                                         : "GET /status.sh HTTP/1.0\r\n\r\n"));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(board_test::recv_until_close(clients[i], 4s),
                  i % 2 == 0 ? ok_header("text/html", kIndex.size()) + kIndex
                             : ok_header("application/json", 7) + kStatus);
        close(clients[i]);
    }
    EXPECT_LT(Clock::now() - start_time, 4s) << "served only after the silent client";

    EXPECT_EQ(board_test::recv_until_close(silent, 12s), "");
    const auto waited = Clock::now() - start_time;
    close(silent);
    // The kernel hands a silent connection over once the 5 s have passed,
    // at its next SYN-ACK retry, 7 s after the connection.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 10s);
    stop();
    EXPECT_NE(server.out.find("Request header error\r\n"), std::string::npos) << server.out;
}

// Connections that send nothing take no child, however many: a request
// from the same address is served at once while they wait, and each is
// closed unanswered once the request's time has passed.
TEST_F(Paneld, SilentConnectionsTakeNoChild) {
    constexpr size_t kChildren = 2;
    constexpr size_t kSilent = 8;
    start({root.path(), "-c", std::to_string(kChildren)});
    ASSERT_TRUE(wait_for_no_children(server.pid, 5s));
    std::vector<int> silent;
    for (size_t i = 0; i < kSilent; ++i) silent.push_back(connect_server());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(children_of(server.pid).size(), 0u) << "silent connections took children";
    const auto asked = Clock::now();
    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n"),
              ok_header("text/html", kIndex.size()) + kIndex);
    EXPECT_LT(Clock::now() - asked, 2s);
    for (const int fd : silent) {
        EXPECT_EQ(board_test::recv_until_close(fd, 12s), "");
        close(fd);
    }
    stop();
    EXPECT_EQ(count_of(server.out, "Request header error\r\n"), kSilent) << server.out;
}

// Lowest descriptor number that the process does not use.
int lowest_free_descriptor(pid_t pid) {
    std::set<int> used;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int fd = 0;
    while (used.count(fd) != 0) ++fd;
    return fd;
}

// The server's descriptors run out: accept fails, the server says so and
// keeps going, and the waiting clients are served once descriptors are back.
TEST_F(Paneld, AcceptFailureIsNotFatal) {
    start();
    rlimit old_limit{};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
    const rlimit no_more{static_cast<rlim_t>(lowest_free_descriptor(server.pid)),
                         old_limit.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &no_more, nullptr), 0);

    // An accept already waiting may hold its descriptor; the next one fails.
    std::vector<int> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(connect_server());
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(board_test::send_all(clients.back(), "GET /index.html\r\n"));
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &old_limit, nullptr), 0) << strerror(errno);
    for (const int fd : clients) {
        EXPECT_EQ(board_test::recv_until_close(fd, 5s), kIndex);
        close(fd);
    }
    EXPECT_TRUE(board_test::wait_for_output(server, "accept failed: Too many open files\r\n", 5s))
        << server.out;
    EXPECT_EQ(waitpid(server.pid, nullptr, WNOHANG), 0) << "the server ended";
}

TEST_F(Paneld, RootIsTheWorkingDirectoryWithoutArgument) {
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    start({});
    EXPECT_EQ(exchange("GET /status.sh HTTP/1.0\r\n\r\n"),
              ok_header("application/json", 7) + kStatus);
}

TEST_F(Paneld, RestartsAtOnceAfterServing) {
    start();
    EXPECT_EQ(exchange("GET /index.html\r\n"), kIndex);  // the server closes first: TIME_WAIT
    stop();
    board_test::kill_child(server);
    start();
    EXPECT_EQ(exchange("GET /index.html\r\n"), kIndex);
}

TEST_F(Paneld, StartUpRefusals) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kPort);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    const std::string bad_limit =
        "WEBSERV: The child limit after -c must be a number from 1 to 32768.\r\n";
    const std::string bad_script_time =
        "WEBSERV: The script time after --script-time must be a number from 1 to 3600.\r\n";
    const std::string bad_per_address =
        "WEBSERV: The limit per address after --per-address must be a number from 1 to 32768.\r\n";
    const auto no_address = [](const std::string& text) {
        return "WEBSERV: Listen address '" + text + "' is neither an IPv4 nor an IPv6 address.\r\n";
    };
    // The port is taken: the line of old, and one that names the port, the
    // reason and the fix.
    const auto taken_on = [](const std::string& address) {
        return "WEBSERV: Couldn't bind listening socket.\r\nWEBSERV: port 80 on " + address +
               ": Address already in use: another program listens on port 80 (ss -ltnp names it): "
               "stop it or choose another port with --port\r\n";
    };
    const std::string port_taken = taken_on("0.0.0.0");
    const auto unusable_root = [](const std::string& path, const std::string& reason) {
        return "WEBSERV: Can't use the server root directory.\r\nWEBSERV: " + path + ": " + reason +
               "\r\n";
    };
    const auto no_htdocs = [](const std::string& root_path, const std::string& reason) {
        return "WEBSERV: Can't serve the htdocs directory of the server root.\r\nWEBSERV: " +
               root_path + "/htdocs: " + reason + ": the files served go in this folder\r\n";
    };
    // A word that is no option, and a second root, get the usage: the
    // first lines of the help.
    board_test::Child help = board_test::spawn({paneld_bin(), "--help"});
    board_test::wait_exit(help, 10s);
    std::string usage = help.out.substr(0, help.out.find("Serves"));
    ASSERT_TRUE(usage.starts_with("Usage: paneld [ROOT] ")) << help.out;
    usage.insert(usage.size() - 1, "\r");  // the console's line end closes the block
    board_test::kill_child(help);
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    root.make_dir("bare");
    root.write("plain-file", "x");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{root.path()}, port_taken},
        {{"/" + std::string(255, 'r')},
         "WEBSERV: Server root directory name longer than 255 characters.\r\n"},
        // A root that cannot serve stops it before the port is tried.
        {{root.path() + "/missing"},
         unusable_root(root.path() + "/missing", "No such file or directory")},
        {{root.path() + "/plain-file"},
         unusable_root(root.path() + "/plain-file", "Not a directory")},
        {{root.path() + "/bare"}, no_htdocs(root.path() + "/bare", "No such file or directory")},
        {{root.path() + "/cgi"}, no_htdocs(root.path() + "/cgi", "No such file or directory")},
        // The root wherever it comes; without one, the working directory.
        {{"-c", "5", root.path()}, port_taken},
        {{"--access-log", "-c", "2", root.path(), "--script-time", "3"}, port_taken},
        {{"-c", "5"}, no_htdocs(here, "No such file or directory")},
        {{root.path(), "-c", "2", "more"},
         "WEBSERV: One server root only, not both " + root.path() + " and more.\r\n" + usage},
        {{root.path(), "-x"}, "WEBSERV: Unknown option -x.\r\n" + usage},
        {{"--verbose", root.path()}, "WEBSERV: Unknown option --verbose.\r\n" + usage},
        {{root.path(), "-"}, "WEBSERV: Unknown option -.\r\n" + usage},
        {{root.path(), "--access-log=yes"},
         "WEBSERV: Unknown option --access-log=yes.\r\n" + usage},
        // The child limit is refused before the port is tried.
        {{root.path(), "-c"}, bad_limit},
        {{root.path(), "-c", "0"}, bad_limit},
        {{root.path(), "-c", "32769"}, bad_limit},
        {{root.path(), "-c", "-5"}, bad_limit},
        {{root.path(), "-c", "8x"}, bad_limit},
        {{root.path(), "-c", ""}, bad_limit},
        {{root.path(), "-c", "99999999999999999999"}, bad_limit},
        // The options after the root come in any order.
        {{root.path(), "--script-time", "3600", "-c", "1"}, port_taken},
        {{root.path(), "--script-time", "5", "-c", "0"}, bad_limit},
        {{root.path(), "-c", "2", "--script-time"}, bad_script_time},
        {{root.path(), "--script-time", "0", "-c", "2"}, bad_script_time},
        {{root.path(), "--script-time", "3601"}, bad_script_time},
        {{root.path(), "--script-time", "1s"}, bad_script_time},
        {{root.path(), "--per-address", "32768", "--script-time", "1", "-c", "1"}, port_taken},
        {{root.path(), "--per-address", "0"}, bad_per_address},
        {{root.path(), "-c", "4", "--per-address", "32769"}, bad_per_address},
        {{root.path(), "--per-address"}, bad_per_address},
        {{root.path(), "--listen", "127.0.0.256"}, no_address("127.0.0.256")},
        {{root.path(), "-c", "2", "--listen", "localhost"}, no_address("localhost")},
        {{root.path(), "--listen"}, no_address("")},
        // The address taken is every IPv4 one, the loopback included.
        {{root.path(), "--listen", "127.0.0.1", "-c", "2"}, taken_on("127.0.0.1")},
        // An address of no interface here.
        {{root.path(), "--listen", "192.0.2.7"},
         "WEBSERV: Couldn't bind listening socket.\r\nWEBSERV: port 80 on 192.0.2.7: Cannot assign "
         "requested address: 192.0.2.7 is no address of this machine: choose another with "
         "--listen\r\n"},
        // A password file that cannot be used stops it before the port is tried.
        {{root.path(), "--auth", root.path() + "/missing"},
         "WEBSERV: Can't use the password file " + root.path() +
             "/missing: No such file or directory\r\n"},
        {{root.path(), "--auth", root.path() + "/bad-users"},
         "WEBSERV: Can't use the password file " + root.path() +
             "/bad-users: line 2: not of the form user:hash\r\n"},
        {{root.path(), "--auth"}, "WEBSERV: The password file must follow --auth.\r\n"},
    };
    root.write("bad-users", "# users\nann\n", 0600);
    for (const auto& c : cases) {
        std::vector<std::string> argv{paneld_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        board_test::Child p = board_test::spawn(argv);
        const int status = board_test::wait_exit(p, 10s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << webtest::describe_status(status);
        EXPECT_EQ(p.err, c.message) << c.args.front();
        board_test::kill_child(p);
    }
    close(taken);
}

// At the limit the server accepts nothing: complete requests wait in the
// listen queue until a child ends, and every ended child is reaped.
TEST_F(Paneld, ChildLimitKeepsConnectionsQueuedAndEveryChildIsReaped) {
    start({root.path(), "-c", "3"});
    ChildWatch watch(server.pid);
    const std::string response = ok_header("text/html", kIndex.size()) + kIndex;
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connect_server());
        ASSERT_TRUE(board_test::send_all(held.back(), "GET /index.html HTTP/1.0\r\n"));
    }
    const auto deadline = Clock::now() + 5s;
    while (children_of(server.pid).size() < 3 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        queued.push_back(connect_server());
        ASSERT_TRUE(board_test::send_all(queued.back(), "GET /index.html HTTP/1.0\r\n\r\n"));
    }
    EXPECT_EQ(board_test::recv_bytes(queued[0], 1, 500ms), "") << "served beyond the limit";

    for (const int fd : held) ASSERT_TRUE(board_test::send_all(fd, "\r\n"));
    for (const int fd : held) EXPECT_EQ(board_test::recv_until_close(fd, 10s), response);
    for (const int fd : queued) EXPECT_EQ(board_test::recv_until_close(fd, 10s), response);
    for (const int fd : held) close(fd);
    for (const int fd : queued) close(fd);
    EXPECT_TRUE(wait_for_no_children(server.pid, 10s));
    watch.stop();
    EXPECT_EQ(watch.most_at_once(), 3u);
    EXPECT_LT(watch.longest_zombie(), 1500ms);
}

// Scripts that never end hold every child, and a page is asked for
// meanwhile: each script is stopped after its time with what it started and
// answered 504, the page waits no longer than that, and neither a script
// process nor a zombie is left.
TEST_F(Paneld, EndlessScriptsAreAnswered504AfterTheScriptTime) {
    constexpr size_t kChildren = 3;
    const std::string pids = root.path() + "/pids";
    root.write("cgi/endless.sh",
               "#!/bin/sh\necho $$ >> " + pids + "\nsleep 100 &\necho $! >> " + pids + "\nwait\n",
               0755);
    start({root.path(), "-c", std::to_string(kChildren), "--script-time", "1"});
    const auto start_time = Clock::now();
    const std::vector<int> endless = hold_children(kChildren, "GET /endless.sh HTTP/1.0\r\n\r\n");

    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n"),
              ok_header("text/html", kIndex.size()) + kIndex);
    EXPECT_LT(Clock::now() - start_time, 3s) << "the page waited past the script time";
    for (const int fd : endless) {
        EXPECT_EQ(board_test::recv_until_close(fd, 5s),
                  error_header(504, "Gateway Timeout") + error_page(504));
        close(fd);
    }
    const auto took = Clock::now() - start_time;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(wait_for_no_children(server.pid, 5s));
    std::ifstream list(pids);
    size_t listed = 0;
    for (pid_t pid; list >> pid; ++listed) EXPECT_TRUE(webtest::wait_until_ended(pid, 2s)) << pid;
    EXPECT_EQ(listed, 2 * kChildren);
    stop();
    EXPECT_EQ(count_of(server.out, "execute_cgi: script time of 1 s passed, script stopped\r\n"),
              kChildren)
        << server.out;
}

// Whether a process here may become the subreaper of its descendants:
// Linux offers it, qemu-user (the ARM build's tests) refuses it.
bool subreaper_offered() {
    const pid_t child = fork();
    if (child == 0) _exit(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A script past its time is ended with everything it started, also what
// left its process group or session (setsid), whether its parent still runs
// or has ended; a script that ends in time leaves what it started running,
// as it always did.
TEST_F(Paneld, ScriptsPastTheirTimeEndWithWhatLeftTheirSession) {
    if (!subreaper_offered()) GTEST_SKIP() << "no subreaper here to find what left the session";
    const std::string pids = root.path() + "/pids";
    const std::string record = "echo $$ >> " + pids + "; ";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"session.sh", record + "setsid sh -c '" + record + "sleep 100' &\nwait\n"},
        {"detached.sh", record + "(setsid sh -c '" + record + "sleep 100 & " + "echo $! >> " +
                            pids + "; wait' &)\nsleep 100\n"},
        {"own-group.sh", record + "sh -c 'set -m; " + record + "sleep 100 & echo $! >> " + pids +
                             "; wait' &\nwait\n"},
    };
    start({root.path(), "--script-time", "1"});
    for (const auto& c : cases) {
        std::remove(pids.c_str());
        root.write(std::string("cgi/") + c.name, "#!/bin/sh\n" + c.body, 0755);
        EXPECT_EQ(exchange("GET /" + std::string(c.name) + " HTTP/1.0\r\n\r\n"),
                  error_header(504, "Gateway Timeout") + error_page(504))
            << c.name;
        std::ifstream list(pids);
        size_t listed = 0;
        for (pid_t pid; list >> pid; ++listed)
            EXPECT_TRUE(webtest::wait_until_ended(pid, 3s)) << c.name << ": " << pid << " runs on";
        EXPECT_GE(listed, 2u) << c.name;
    }

    std::remove(pids.c_str());
    root.write("cgi/daemon.sh",
               "#!/bin/sh\nsetsid sh -c '" + record +
                   "exec sleep 100' </dev/null >/dev/null 2>&1 "
                   "&\nprintf started\n",
               0755);
    EXPECT_EQ(exchange("GET /daemon.sh HTTP/1.0\r\n\r\n"),
              ok_header("application/json", 7) + "started");
    std::this_thread::sleep_for(300ms);
    std::ifstream list(pids);
    pid_t daemon = -1;
    ASSERT_TRUE(list >> daemon);
    EXPECT_FALSE(webtest::wait_until_ended(daemon, 1500ms)) << "a script that ended in time lost "
                                                               "what it started";
    kill(daemon, SIGKILL);
}

// Connects to the server from `address`, a local address other than the
// one connect_server uses; -1 on failure.
int connect_from(const char* address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    sockaddr_in server_address{};
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(kPort);
    server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server_address), sizeof server_address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connections of one address beyond its limit are answered 503 at once and
// closed, while another address is served; once one of its own ends, the
// address is served again.
TEST_F(Paneld, ConnectionsOverThePerAddressLimitAreAnswered503) {
    constexpr size_t kPerAddress = 2;
    const std::string page = ok_header("text/html", kIndex.size()) + kIndex;
    start({root.path(), "--per-address", std::to_string(kPerAddress), "-c", "8"});
    const std::vector<int> held = hold_children(kPerAddress, kUnfinished);

    const auto refused_at = Clock::now();
    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 503 Service Unavailable\r\n\r\n");
    EXPECT_LT(Clock::now() - refused_at, 1s);
    const int other = connect_from("127.0.0.2");
    ASSERT_GE(other, 0) << strerror(errno);
    ASSERT_TRUE(board_test::send_all(other, "GET /index.html HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(board_test::recv_until_close(other, 5s), page);
    close(other);

    ASSERT_TRUE(board_test::send_all(held[0], "\r\n"));
    EXPECT_EQ(board_test::recv_until_close(held[0], 5s), page);
    const auto reaped_by = Clock::now() + 2s;
    while (children_of(server.pid).size() >= kPerAddress && Clock::now() < reaped_by)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n"), page);
    for (const int fd : held) close(fd);
    stop();
    EXPECT_NE(server.out.find("Connection from 127.0.0.1 refused with 503: 2 connections of that "
                              "address served\r\n"),
              std::string::npos)
        << server.out;
}

class PaneldListen : public Paneld, public testing::WithParamInterface<ListenCase> {};

TEST_P(PaneldListen, IsReachedOverTheFamiliesOfItsAddressOnly) {
    const ListenCase& c = GetParam();
    std::string why;
    const bool ipv6 = board_test::ipv6_loopback_usable(why);
    if (std::strchr(c.listen, ':') != nullptr && !ipv6) GTEST_SKIP() << why;
    // Both families on :: must not depend on the system's default.
    if (ipv6) {
        ASSERT_TRUE(board_test::default_to_ipv6_only_sockets());
    }
    address = c.over_ipv4 ? kIPv4Loopback : kIPv6Loopback;
    start({root.path(), "--listen", c.listen});
    for (const auto& [over, reached] :
         {std::pair{kIPv4Loopback, c.over_ipv4}, {kIPv6Loopback, c.over_ipv6}}) {
        if (std::string_view(over) == kIPv6Loopback && !ipv6) continue;
        if (reached) {
            address = over;
            EXPECT_EQ(exchange("GET /index.html\r\n"), kIndex) << c.listen << " over " << over;
            continue;
        }
        // The server is ready: a refused connection is one that never will be.
        const int fd = board_test::connect_loopback(kPort, 0ms, over);
        EXPECT_LT(fd, 0) << c.listen << " is reached over " << over;
        if (fd >= 0) close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, PaneldListen, testing::ValuesIn(kListenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ::1 has at most --per-address children like any address, its refusal
// names it, and the IPv4 loopback through the same listener is another
// address.
TEST_F(Paneld, TheLimitPerAddressHoldsForAnIPv6Peer) {
    std::string why;
    if (!board_test::ipv6_loopback_usable(why)) GTEST_SKIP() << why;
    constexpr size_t kPerAddress = 2;
    address = kIPv6Loopback;
    start({root.path(), "--listen", "::", "--per-address", std::to_string(kPerAddress)});
    const std::vector<int> held = hold_children(kPerAddress, kUnfinished);
    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 503 Service Unavailable\r\n\r\n");
    address = kIPv4Loopback;
    EXPECT_EQ(exchange("GET /index.html\r\n"), kIndex);
    for (const int fd : held) close(fd);
    stop();
    EXPECT_NE(server.out.find("Connection from ::1 refused with 503: 2 connections of that address "
                              "served\r\n"),
              std::string::npos)
        << server.out;
}

// Clients that never read a large file hold every child: each is ended
// once its response has made no progress for the send progress time
// (lowered here), and a page asked for meanwhile is answered soon after.
TEST_F(Paneld, ClientsThatDoNotReadAreEndedAfterTheProgressTime) {
    constexpr size_t kChildren = 2;
    constexpr auto kProgress = 500ms;
    const std::string big(8 * 1024 * 1024, 'b');
    root.write("htdocs/big.bin", big);
    setenv("PANELD_TEST_SEND_PROGRESS_MS", std::to_string(kProgress.count()).c_str(), 1);
    start({root.path(), "-c", std::to_string(kChildren)});
    const auto start_time = Clock::now();
    const std::vector<int> idle = hold_children(kChildren, "GET /big.bin HTTP/1.0\r\n\r\n");

    EXPECT_EQ(exchange("GET /index.html HTTP/1.0\r\n\r\n"),
              ok_header("text/html", kIndex.size()) + kIndex);
    const auto page_took = Clock::now() - start_time;
    EXPECT_GE(page_took, kProgress) << "served beyond the limit";
    EXPECT_LT(page_took, kProgress + 2s);
    EXPECT_TRUE(wait_for_no_children(server.pid, 2s));
    for (const int fd : idle) {
        EXPECT_LT(board_test::recv_until_close(fd, 5s).size(), big.size()) << "not cut short";
        close(fd);
    }
    stop();
    EXPECT_EQ(count_of(server.err, "WEBSERV: Error sending file.\r\n"), kChildren) << server.err;
}

// A client that reads a large file slowly but steadily gets it whole. The
// socket's send buffer grows to megabytes and reports room only once a
// third of it is free, which at this pace comes well after the progress
// time: what counts is that the client keeps taking bytes.
TEST_F(Paneld, SlowButSteadyReaderGetsALargeFileWhole) {
    constexpr auto kProgress = 800ms;
    constexpr size_t kBytesPerSecond = 600 * 1024;
    const std::string big(4 * 1024 * 1024, 'b');
    root.write("htdocs/big.bin", big);
    setenv("PANELD_TEST_SEND_PROGRESS_MS", std::to_string(kProgress.count()).c_str(), 1);
    start();
    const int fd = connect_server();
    ASSERT_TRUE(board_test::send_all(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    const timeval patience{10, 0};  // a server that stalls ends the test, not hangs it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string got;
    char block[4096];
    const auto begun = Clock::now();
    for (ssize_t n; (n = recv(fd, block, sizeof block, 0)) > 0;) {
        got.append(block, static_cast<size_t>(n));
        std::this_thread::sleep_until(
            begun + std::chrono::microseconds(got.size() * 1000000 / kBytesPerSecond));
    }
    close(fd);
    EXPECT_EQ(got.size(), ok_header(nullptr, big.size()).size() + big.size());
    EXPECT_TRUE(got == ok_header(nullptr, big.size()) + big);
    stop();
    EXPECT_EQ(server.err, "");
}

// A flood of slow clients with the default limit of 64, and a page asked
// for every 100 ms meanwhile: every request is answered, the children never
// pass the limit, and none is left a zombie. The flood comes from one
// address, which here may take every place.
TEST_F(Paneld, FloodOfSlowClientsIsServedWithinTheChildLimit) {
    constexpr size_t kDefaultLimit = 64;
    constexpr int kSlowClients = 300;
    constexpr int kPages = 30;
    // In a sanitizer build a leak check at each of the flood's 330 exits
    // would hold both cores for many seconds and slow the tests beside this
    // one; the other tests check the same child code for leaks.
    const char* const sanitizer = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0").c_str(), 1);
    start({root.path(), "--per-address", std::to_string(kDefaultLimit)});
    ChildWatch watch(server.pid);
    const std::string response = ok_header("text/html", kIndex.size()) + kIndex;

    std::vector<int> slow;
    for (int i = 0; i < kSlowClients; ++i) {
        slow.push_back(connect_server());
        ASSERT_GE(slow.back(), 0) << i;
    }
    std::vector<std::string> pages(kPages);
    std::vector<std::thread> askers;
    std::thread pacer([&] {
        for (auto& page : pages) {
            askers.emplace_back(
                [this, &page] { page = exchange("GET /index.html HTTP/1.0\r\n\r\n", 30s); });
            std::this_thread::sleep_for(100ms);
        }
    });
    // Each slow request takes two seconds to arrive, holding its child.
    for (const char* piece : {"GET /in", "dex.htm", "l HTTP/", "1.0\r\n\r\n"}) {
        for (const int fd : slow) ASSERT_TRUE(board_test::send_all(fd, piece));
        std::this_thread::sleep_for(700ms);
    }
    for (const int fd : slow) {
        EXPECT_EQ(board_test::recv_until_close(fd, 30s), response);
        close(fd);
    }
    pacer.join();
    for (auto& t : askers) t.join();
    for (const auto& page : pages) EXPECT_EQ(page, response);

    std::this_thread::sleep_for(2s);
    for (const auto& [pid, state] : children_of(server.pid)) EXPECT_NE(state, 'Z') << pid;
    EXPECT_TRUE(wait_for_no_children(server.pid, 10s));
    watch.stop();
    EXPECT_EQ(watch.most_at_once(), kDefaultLimit);
    EXPECT_LT(watch.longest_zombie(), 1500ms);
    std::printf(
        "flood: %d slow clients, %d pages; at most %zu children at once; longest unreaped %lld "
        "ms\n",
        kSlowClients, kPages, watch.most_at_once(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(watch.longest_zombie()).count()));
}

// A client nobody here wrote.
std::string curl(const std::string& args) {
    std::string out;
    FILE* p = popen(("curl --http1.0 -s --max-time 10 " + args).c_str(), "r");
    if (p == nullptr) return "(curl not started)";
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    if (status != 0) out += " [curl " + webtest::describe_status(status) + "]";
    return out;
}

TEST_F(Paneld, Curl) {
    start();
    const std::string show = "-w ' %{http_code} %{content_type}' ";
    EXPECT_EQ(curl(show + "http://127.0.0.1/index.html"), kIndex + " 200 text/html");
    EXPECT_EQ(curl(show + "http://127.0.0.1/status.sh"), kStatus + " 200 application/json");
    EXPECT_EQ(curl(show + "--data-binary 'x=1&y=2' http://127.0.0.1/echo.sh"),
              "x=1&y=2 200 application/json");
    EXPECT_EQ(curl(show + "-o /dev/null http://127.0.0.1/missing"), " 404 text/html");
    // Refused with its body unread: the response still arrives whole, and
    // the connection ends without a reset.
    root.write("big-body", std::string(70000, 'b'));
    const std::string big = "--data-binary @" + root.path() + "/big-body ";
    EXPECT_EQ(curl(show + "-o /dev/null " + big + "http://127.0.0.1/echo.sh"), " 400 text/html");
    EXPECT_EQ(curl(show + "-o /dev/null -X PUT " + big + "http://127.0.0.1/echo.sh"),
              " 501 text/html");
}

// ------------------------------------------------------------ signing in

const std::string kChallenge = "WWW-Authenticate: Basic realm=\"board\"\r\n";

std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

class PaneldSignIn : public Paneld {
protected:
    void SetUp() override {
        Paneld::SetUp();
        root.write("users", "# who may use the panel\nann:" + std::string(kAnnsHash) + "\n", 0600);
        root.write("cgi/whoami.sh", "#!/bin/sh\nprintf '%s' \"$REMOTE_USER\"\n", 0755);
    }
    std::string users() const { return root.path() + "/users"; }
};

// A user whose line says watch reads pages and runs scripts, which learn
// the role beside the user, but a POST (how the page acts on the board) is
// refused; a user without the field may write.
TEST_F(PaneldSignIn, AWatchOnlyUserReadsButCannotPost) {
    root.write("cgi/whoami.sh", "#!/bin/sh\nprintf '%s %s' \"$REMOTE_USER\" \"$REMOTE_ROLE\"\n",
               0755);
    const struct {
        const char* line_end;
        const char* method;
        std::string status;
        std::string has;
    } cases[] = {
        {":watch", "GET", "HTTP/1.0 200 OK", "\r\n\r\nann watch"},
        {":watch", "POST", "HTTP/1.0 403 Forbidden", error_page(403)},
        {"", "GET", "HTTP/1.0 200 OK", "\r\n\r\nann write"},
        {"", "POST", "HTTP/1.0 200 OK", "\r\n\r\nann write"},
    };
    for (const auto& c : cases) {
        root.write("users", "ann:" + std::string(kAnnsHash) + c.line_end + "\n", 0600);
        start({root.path(), "--auth", users()}, kAnn);
        const std::string answer = exchange(std::string(c.method) + " /whoami.sh HTTP/1.0\r\n" +
                                            kAnn + "Content-Length: 2\r\n\r\nok");
        EXPECT_EQ(status_line(answer), c.status) << c.method << c.line_end;
        EXPECT_NE(answer.find(c.has), std::string::npos)
            << c.method << c.line_end << ": " << answer;
        stop();
    }
}

TEST_F(PaneldSignIn, EveryRequestNeedsValidCredentialsAndGetsASession) {
    start({root.path(), "--auth", users()}, kAnn);
    const struct {
        const char* what;
        std::string request;
        std::string status;
        std::string has;  // a part the answer holds
    } cases[] = {
        {"right", "GET /index.html HTTP/1.0\r\n" + kAnn + "\r\n", "HTTP/1.0 200 OK", kIndex},
        {"script sees the user", "GET /whoami.sh HTTP/1.0\r\n" + kAnn + "\r\n", "HTTP/1.0 200 OK",
         "\r\n\r\nann"},
        {"no credentials", "GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized",
         kChallenge + "\r\n" + error_page(401)},
        {"no credentials, head", "HEAD /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized",
         kChallenge},
        {"a missing file is not told", "GET /missing.html HTTP/1.0\r\n\r\n",
         "HTTP/1.0 401 Unauthorized", kChallenge},
        {"wrong password", "GET / HTTP/1.0\r\n" + kWrongPassword + "\r\n",
         "HTTP/1.0 401 Unauthorized", kChallenge},
        {"unknown user", "GET / HTTP/1.0\r\n" + kUnknownUser + "\r\n", "HTTP/1.0 401 Unauthorized",
         kChallenge},
        {"malformed", "GET / HTTP/1.0\r\nAuthorization: Basic !!!\r\n\r\n",
         "HTTP/1.0 401 Unauthorized", kChallenge},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(c.request);
        EXPECT_EQ(status_line(answer), c.status) << c.what << "\n" << answer;
        EXPECT_NE(answer.find(c.has), std::string::npos) << c.what << "\n" << answer;
        const bool passed = c.status.ends_with("200 OK");
        EXPECT_EQ(answer.find("Set-Cookie: board_session=") != std::string::npos, passed)
            << c.what << "\n"
            << answer;
        if (passed) {
            EXPECT_NE(answer.find("; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict\r\n"),
                      std::string::npos)
                << answer;
        }
    }
    stop();
    EXPECT_EQ(server.out.find("opensesame"), std::string::npos) << "a password on the console";
}

// curl reads the credentials from a file of its own, never the command line.
// The access log names the user who signed in, and no one for a request
// that failed to, whatever name its credentials carried.
TEST_F(PaneldSignIn, AccessLogNamesTheUserWhoSignedIn) {
    start({root.path(), "--auth", users(), "--access-log"}, kAnn);
    const std::string page401 = std::to_string(error_page(401).size());
    const struct {
        std::string request;
        std::string line;
    } cases[] = {
        {"GET /index.html HTTP/1.0\r\n" + kAnn + "\r\n",
         "ann [TIME] \"GET /index.html HTTP/1.0\" 200 " + std::to_string(kIndex.size())},
        {"GET /whoami.sh HTTP/1.0\r\n" + kAnn + "\r\n",
         "ann [TIME] \"GET /whoami.sh HTTP/1.0\" 200 3"},
        {"GET /missing.html HTTP/1.0\r\n" + kAnn + "\r\n",
         "ann [TIME] \"GET /missing.html HTTP/1.0\" 404 " + std::to_string(error_page(404).size())},
        {"GET /index.html HTTP/1.0\r\n\r\n",
         "- [TIME] \"GET /index.html HTTP/1.0\" 401 " + page401},
        {"GET /status.sh HTTP/1.0\r\n" + kWrongPassword + "\r\n",
         "- [TIME] \"GET /status.sh HTTP/1.0\" 401 " + page401},
    };
    std::vector<std::string> expected{"127.0.0.1 - ann [TIME] \"HEAD /index.html HTTP/1.0\" 200 0"};
    for (const auto& c : cases) {
        exchange(c.request);
        expected.push_back("127.0.0.1 - " + c.line);
    }
    stop();
    EXPECT_EQ(access_lines(server.out), expected) << server.out;
    EXPECT_EQ(server.out.find("opensesame"), std::string::npos) << "a password on the console";
}

TEST_F(PaneldSignIn, CurlSignsInWithCredentialsAndIsAskedWithout) {
    start({root.path(), "--auth", users()}, kAnn);
    root.write("curl-ann", "user = \"ann:opensesame\"\n", 0600);
    root.write("curl-wrong", "user = \"ann:opensesamE\"\n", 0600);
    const std::string show = "-w ' %{http_code} %{header_json}' -o /dev/null ";
    const std::string url = " http://127.0.0.1/index.html";
    const std::string signed_in = curl(show + "-K " + root.path() + "/curl-ann" + url);
    EXPECT_TRUE(signed_in.starts_with(" 200 ")) << signed_in;
    EXPECT_NE(signed_in.find("board_session="), std::string::npos) << signed_in;
    for (const std::string& asked :
         {curl(show + url), curl(show + "-K " + root.path() + "/curl-wrong" + url)}) {
        EXPECT_TRUE(asked.starts_with(" 401 ")) << asked;
        EXPECT_NE(asked.find("Basic realm=\\\"board\\\""), std::string::npos) << asked;
    }
}

TEST_F(PaneldSignIn, AChangedFileCountsForTheNextConnection) {
    start({root.path(), "--auth", users()}, kAnn);
    const std::string request = "GET / HTTP/1.0\r\n" + kAnn + "\r\n";
    root.write("users", "bob:" + std::string(kAnnsHash) + "\n", 0600);
    EXPECT_EQ(status_line(exchange(request)), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(status_line(exchange("GET / HTTP/1.0\r\n" + kUnknownUser + "\r\n")),
              "HTTP/1.0 200 OK");
}

// Five failures from one address within the window turn it away for the
// window, without a password check, and the console names it once.
TEST_F(PaneldSignIn, FailedSignInsTurnTheAddressAwayForAWhile) {
    setenv("BOARD_TEST_SIGN_IN_WINDOW_MS", "1500", 1);
    start({root.path(), "--auth", users()}, kAnn);
    unsetenv("BOARD_TEST_SIGN_IN_WINDOW_MS");
    const std::string wrong = "GET / HTTP/1.0\r\n" + kWrongPassword + "\r\n";
    const std::string right = "GET / HTTP/1.0\r\n" + kAnn + "\r\n";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(status_line(exchange(wrong)), "HTTP/1.0 401 Unauthorized") << i;
    for (int i = 0; i < 3; ++i) {
        const std::string answer = exchange(right);
        EXPECT_EQ(status_line(answer), "HTTP/1.0 429 Too Many Requests") << i;
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos);
    }
    const auto deadline = Clock::now() + 10s;
    std::string answer;
    while (status_line(answer = exchange(right)) != "HTTP/1.0 200 OK" && Clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << "let in again after the window";
    stop();
    EXPECT_EQ(count_of(server.out,
                       "Too many failed sign-ins from 127.0.0.1: answered 429 for a minute\r\n"),
              1u)
        << server.out;
}

// One line per answered request, by the child that answered it; what the
// client put in its request line is shown escaped, so it cannot forge a line.
TEST_F(Paneld, AccessLogHasALinePerAnsweredRequest) {
    start({"--access-log", root.path()});
    const std::string page404 = std::to_string(error_page(404).size());
    const struct {
        std::string request;
        std::string line;
    } cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n",
         "\"GET /index.html HTTP/1.0\" 200 " + std::to_string(kIndex.size())},
        {"GET /index.html\r\n", "\"GET /index.html\" 200 " + std::to_string(kIndex.size())},
        {"GET /status.sh?verbose=1 HTTP/1.0\r\n\r\n",
         "\"GET /status.sh?verbose=1 HTTP/1.0\" 200 7"},
        {"POST /echo.sh HTTP/1.0\r\nContent-Length: 3\r\n\r\nx=1",
         "\"POST /echo.sh HTTP/1.0\" 200 3"},
        {"GET /missing.html HTTP/1.0\r\n\r\n", "\"GET /missing.html HTTP/1.0\" 404 " + page404},
        {"HEAD /missing.html HTTP/1.0\r\n\r\n", "\"HEAD /missing.html HTTP/1.0\" 404 0"},
        {"GET /fail.sh HTTP/1.0\r\n\r\n",
         "\"GET /fail.sh HTTP/1.0\" 500 " + std::to_string(error_page(500).size())},
        {"GET /a\x1b[2J\r127.0.0.9 - - [x] \"GET / HTTP/1.0\" 200 1 HTTP/1.0\r\n\r\n",
         "\"GET /a\\x1b[2J\\x0d127.0.0.9 - - [x] \\x22GET / HTTP/1.0\\x22 200 1 HTTP/1.0\" 404 " +
             page404},
        {"\r\n", "\"\" 501 " + std::to_string(error_page(501).size())},
    };
    std::vector<std::string> expected{"127.0.0.1 - - [TIME] \"HEAD /index.html HTTP/1.0\" 200 0"};
    for (const auto& c : cases) {
        exchange(c.request);
        expected.push_back("127.0.0.1 - - [TIME] " + c.line);
    }
    stop();
    EXPECT_EQ(access_lines(server.out), expected) << server.out;
}

// Children answering at once each write their line whole.
TEST_F(Paneld, AccessLogLinesOfChildrenAtOnceNeverInterleave) {
    start({root.path(), "--access-log"});
    constexpr int kClients = 8;
    constexpr int kEach = 10;
    // Long lines, as many as the console's pipe holds: nothing reads it
    // until the end.
    const std::string target = "/" + std::string(200, 'x');
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < kEach; ++j) exchange("GET " + target + " HTTP/1.0\r\n\r\n");
        });
    }
    for (auto& c : clients) c.join();
    stop();
    const std::string line = "127.0.0.1 - - [TIME] \"GET " + target + " HTTP/1.0\" 404 " +
                             std::to_string(error_page(404).size());
    const std::vector<std::string> lines = access_lines(server.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), kClients * kEach) << server.out;
}

TEST_F(Paneld, ScriptsRefusePagesOfAnotherHost) {
    start();
    const struct {
        const char* target;
        const char* headers;
        const char* status;
    } cases[] = {
        {"/status.sh", "Host: localhost\r\n", "HTTP/1.0 200 OK"},  // no origin: not a page
        {"/status.sh", "Host: localhost\r\nOrigin: http://localhost\r\n", "HTTP/1.0 200 OK"},
        {"/status.sh", "Host: LocalHost\r\nOrigin: https://localhost:8443\r\n", "HTTP/1.0 200 OK"},
        {"/status.sh", "Host: localhost\r\nOrigin: http://evil.example\r\n",
         "HTTP/1.0 403 Forbidden"},
        {"/status.sh", "Host: localhost\r\nOrigin: null\r\n", "HTTP/1.0 403 Forbidden"},
        {"/status.sh", "Origin: http://localhost\r\n", "HTTP/1.0 403 Forbidden"},  // no Host
        {"/index.html", "Host: localhost\r\nOrigin: http://evil.example\r\n", "HTTP/1.0 200 OK"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange("POST "s + c.target + " HTTP/1.0\r\n" + c.headers +
                                            "Content-Length: 1\r\n\r\nx");
        EXPECT_EQ(status_line(answer), c.status) << c.target << " with " << c.headers;
    }
}

}  // namespace
