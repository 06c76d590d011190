// Resolving request paths, content types, response headers and bodies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "process.h"
#include "socket_pair.h"
#include "webserver/helper.h"
#include "webserver/reqhead.h"
#include "webserver/resource.h"
#include "webserver/resphead.h"

using namespace paneld;

namespace {

// Thirteen bytes, so a request for "/" that resolves to this file expects len=13, and the 63-byte
// read in check shows all of it.
const std::string kIndex = "<p>index</p>\n";

// A record for `target` under `root`, as the parser leaves it.
void request_for(ReqInfo& req, const std::string& root, const std::string& target) {
    InitReqInfo(&req, root.c_str());
    req.resource = target;
}

// A server root with files under htdocs and scripts under cgi.
class ServerRoot : public ::testing::Test {
protected:
    // The modes cover four cases. Owner-only execute (0700) and others-only execute (0641) are
    // both scripts, 0644 is refused as not executable, and a name present in both htdocs and cgi
    // resolves to the static file.
    void SetUp() override {
        root.write("htdocs/index.html", kIndex);
        root.write("htdocs/sub/index.html", "sub\n");
        root.write("htdocs/a b.txt", "ab");
        root.write("htdocs/same.sh", "static\n");
        root.make_dir("htdocs/dir");
        root.write("cgi/run.sh", "#!/bin/sh\n", 0700);
        root.write("cgi/other.sh", "#!/bin/sh\n", 0641);  // only others may execute
        root.write("cgi/plain.sh", "#!/bin/sh\n", 0644);
        root.write("cgi/same.sh", "#!/bin/sh\n", 0755);
    }

    // Check_Resource on `target` in a process of its own: the outcome, the
    // record's fields and the console lines, with the root shown as ROOT.
    std::string check(const std::string& target) const {
        const auto r = webtest::in_child([&] {
            ReqInfo req;
            request_for(req, root.path(), target);
            const int fd = Check_Resource(&req);
            // errno is saved at once because the string building below may overwrite it before it
            // is named.
            const int error = errno;
            // The outcome is read from the return value alone: a positive descriptor is a file to
            // send, zero is a script, and a negative value is a failure named by errno.
            std::string s = fd > 0    ? "file"
                            : fd == 0 ? "script"
                                      : std::string("fail ") + strerrorname_np(error);
            s += std::string(" res=") + req.resource + " len=" + std::to_string(req.length) +
                 " cgi=" + std::to_string(req.cgi);
            if (req.root != nullptr) s += std::string(" root=") + req.root;
            if (fd > 0) {
                // The buffer is zeroed and at most 63 bytes are read, so the text stays
                // terminated. The read shows that the descriptor opens the resolved file and
                // starts at its first byte.
                char head[64] = {};
                s += std::string(" reads=") + (read(fd, head, sizeof head - 1) > 0 ? head : "");
            }
            return s;
        });
        // The console part is added only when the child printed something. The temporary root is
        // masked so that the expectations do not depend on where the directory was made.
        return replace_root(r.text + (r.console.empty() ? "" : " | " + r.console));
    }

    std::string replace_root(std::string s) const {
        // Each pass searches again from the start and replaces one occurrence, until none is left.
        for (size_t at; (at = s.find(root.path())) != std::string::npos;)
            s.replace(at, root.path().size(), "ROOT");
        return s;
    }

    webtest::TempDir root;
};

TEST_F(ServerRoot, CheckResource) {
    // 523 characters with no escapes, so the decoded path is just as long. Joined to the root, it
    // must fail with ENAMETOOLONG rather than ENOENT.
    const std::string too_long =
        "/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/" + std::string(120, 'z');
    const struct {
        std::string target;
        std::string expected;
    } cases[] = {
        {"/", "file res=/index.html len=13 cgi=0 root=ROOT/htdocs/index.html reads=" + kIndex},
        {"/sub/",
         "file res=/sub/index.html len=4 cgi=0 root=ROOT/htdocs/sub/index.html reads=sub\n"},
        {"/a%20b.txt", "file res=/a b.txt len=2 cgi=0 root=ROOT/htdocs/a b.txt reads=ab"},
        {"/same.sh",
         "file res=/same.sh len=7 cgi=0 root=ROOT/htdocs/same.sh reads=static\n"},  // htdocs wins
        {"/run.sh", "script res=/run.sh len=-1 cgi=1 root=ROOT/cgi/run.sh"},
        {"/other.sh", "script res=/other.sh len=-1 cgi=1 root=ROOT/cgi/other.sh"},
        {"/plain.sh",
         "fail ENOENT res=/plain.sh len=-1 cgi=0 | STAT ERROR, not executable file: "
         "ROOT/cgi/plain.sh\r\n"},
        {"/missing", "fail ENOENT res=/missing len=-1 cgi=0 | STAT ERROR, no file: /missing\r\n"},
        {"/dir", "fail EISDIR res=/dir len=-1 cgi=0"},  // a directory has no body to send
        {"/dir/",
         "fail ENOENT res=/dir/index.html len=-1 cgi=0 | STAT ERROR, no file: /dir/index.html\r\n"},
        {"", "fail EISDIR res= len=-1 cgi=0"},
        // Parent segments are refused after decoding, before any lookup.
        {"/../cgi/run.sh",
         "fail ENOENT res=/../cgi/run.sh len=-1 cgi=0 | STAT ERROR, no file: /../cgi/run.sh\r\n"},
        {"/%2e%2e/cgi/run.sh",
         "fail ENOENT res=/../cgi/run.sh len=-1 cgi=0 | STAT ERROR, no file: /../cgi/run.sh\r\n"},
        {"/sub/..", "fail ENOENT res=/sub/.. len=-1 cgi=0 | STAT ERROR, no file: /sub/..\r\n"},
        {"..", "fail ENOENT res=.. len=-1 cgi=0 | STAT ERROR, no file: ..\r\n"},
        {"/..x",
         "fail ENOENT res=/..x len=-1 cgi=0 | STAT ERROR, no file: /..x\r\n"},  // a name, not a
                                                                                // parent
        {too_long, "fail ENAMETOOLONG res=" + too_long +
                       " len=-1 cgi=0 | STAT ERROR, no file: " + too_long + "\r\n"},
    };
    // Each target runs in a fresh child, so descriptors and console output from one case cannot
    // reach the next.
    for (const auto& c : cases) EXPECT_EQ(check(c.target), c.expected) << c.target;
}

TEST_F(ServerRoot, FileThatCannotBeOpenedIsPermissionDenied) {
    root.write("htdocs/secret.html", "x", 0600);
    const auto r = webtest::in_child([&] {
        // Under uid 0 the 0600 mode would not stop the open, so the child drops to uid 65534
        // first. The test process keeps its own uid because this runs in the child.
        if (getuid() == 0 && setuid(65534) != 0) return std::string("setuid failed");
        ReqInfo req;
        request_for(req, root.path(), "/secret.html");
        const int fd = Check_Resource(&req);
        return std::to_string(fd) + " " + strerrorname_np(errno);
    });
    // A file that exists but cannot be opened gives -1 with EACCES, unlike the ENOENT cases above.
    EXPECT_EQ(r.text, "-1 EACCES");
}

TEST(GetMimeType, ExactCaseSensitiveExtensionAfterTheLastDot) {
    const struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"/a.html", "text/html"},
        {"/a.htm", "text/html"},
        {"/a.jpg", "image/jpeg"},
        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},
        {"/a.png", "image/png"},
        {"/a.js", "text/javascript"},
        {"/a.css", "text/css"},
        {"/a.au", "audio/basic"},
        {"/a.wav", "audio/wav"},
        {"/a.avi", "video/x-msvideo"},
        {"/a.mpeg", "video/mpeg"},
        {"/a.mpg", "video/mpeg"},
        {"/a.mp3", "audio/mpeg"},
        {"/status.sh", "application/json"},
        {"/a.svg", "image/svg+xml"},
        {"/a.json", "application/json"},
        {"/a.txt", "text/plain"},
        {"/a.ico", "image/vnd.microsoft.icon"},
        {"/a.woff2", "font/woff2"},
        {"/a.wasm", "application/wasm"},
        {"/a.js.map", "application/json"},
        {"/a.mjs", "text/javascript"},
        {"/a.SVG", nullptr},
        {"/a.woff", nullptr},
        {"/x.tar.html", "text/html"},
        {".css", "text/css"},
        {"/PAGE.HTML", nullptr},
        {"/data.tar.gz", nullptr},
        {"/noext", nullptr},
        {"/d.html/file", nullptr},
        {"/a.html5", nullptr},
        {"/a.", nullptr},
    };
    // Unknown extensions give nullptr. Case matters ("/a.SVG"), the whole text after the last dot
    // must match ("/a.html5"), and a dot in a directory name does not count ("/d.html/file").
    for (const auto& c : cases) {
        const char* got = get_mime_type(c.name);
        EXPECT_STREQ(got, c.type) << c.name;
    }
}

// What the response functions send, as the client reads it.
class Responses : public ::testing::Test {
protected:
    void SetUp() override {
        req.resource = "/page.html";
        // The reader starts before any response is written, so a body larger than the socket
        // buffer can drain while it is sent instead of blocking the sender.
        reader = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = read(pair.peer, buf, sizeof buf)) > 0;)
                received.append(buf, static_cast<size_t>(n));
        });
    }
    // The reader thread is joined even when a test never calls written, since destroying a
    // joinable std::thread calls std::terminate.
    void TearDown() override { written(); }

    // All that was sent, once the sending side has ended.
    const std::string& written() {
        // The joinable check makes repeat calls return the stored bytes. Shutting down the sending
        // side must come first, because the reader ends only when read returns 0.
        if (reader.joinable()) {
            conn.shutdown_sending();
            reader.join();
        }
        return received;
    }

    board_test::SocketPair pair;
    // Members are built in declaration order, so pair must come before conn, which takes its end
    // of the pair.
    net::Connection conn{pair.release_end()};
    webtest::TempDir dir;
    ReqInfo req;
    std::string received;
    // Declared last, so it is destroyed first, after TearDown has joined it and before received
    // goes away.
    std::thread reader;
};

TEST_F(Responses, OkHeaderLines) {
    req.length = 1234;
    // ".html" gives Content-Type text/html and a length of 1234 gives Content-Length. The second
    // call, on an extensionless resource with length -1, sends neither line.
    Output_HTTP_HeadersOK(conn, &req, SEND_PROGRESS_TIME);
    req.resource = "/data";
    req.length = -1;
    Output_HTTP_HeadersOK(conn, &req, SEND_PROGRESS_TIME);
    EXPECT_EQ(
        written(),
        "HTTP/1.0 200 OK\r\nServer: Orvex Embedded Server (1.0)\r\nContent-Type: text/html\r\n"
        "Content-Length: 1234\r\n\r\n"
        "HTTP/1.0 200 OK\r\nServer: Orvex Embedded Server (1.0)\r\n\r\n");
}

TEST_F(Responses, ErrorHeaderAndPage) {
    req.status = HTTP_NOT_FOUND;
    // The 404 still carries the one old phrase, and the page below repeats the status number in
    // both its title and heading.
    Output_HTTP_HeadersError(conn, &req, SEND_PROGRESS_TIME);
    Return_Error_Msg(conn, &req, SEND_PROGRESS_TIME);
    EXPECT_EQ(written(),
              "HTTP/1.0 404 Internal Server Error\r\nServer: Orvex Embedded Server (1.0)\r\n"
              "Content-Type: text/html\r\n\r\n"
              "<HTML>\n<HEAD>\n<TITLE>Server Error 404</TITLE>\n</HEAD>\n\n"
              "<BODY>\n<H1>Server Error 404</H1>\n"
              "<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n");
}

TEST_F(Responses, FileBodyIsCopiedWhole) {
    // 3 MiB plus 17 bytes, so the copy ends with a short block.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // Adding i/4096 changes the pattern in each 4 KiB block. For example, byte 0 is 0 and byte
    // 4096 is 1, so a skipped or repeated block fails the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    dir.write("big.bin", content);
    const int fd = open((dir.path() + "/big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Return_Resource(conn, fd, &req, SEND_PROGRESS_TIME);
    close(fd);
    // Compared with EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(written() == content);
}

TEST_F(Responses, ScriptOutputIsSentAsStored) {
    req.cgi = true;
    req.content = "{\"a\":1}trailing";
    req.length = 7;
    // Only the first length bytes of the stored output are sent. Seven bytes give the JSON without
    // "trailing", and a length of 0 then sends nothing.
    Return_Resource(conn, 0, &req, SEND_PROGRESS_TIME);
    req.length = 0;
    Return_Resource(conn, 0, &req, SEND_PROGRESS_TIME);
    EXPECT_EQ(written(), "{\"a\":1}");
}

TEST_F(Responses, SendFailuresEndTheProcess) {
    dir.write("f.txt", "text");
    const std::string file = dir.path() + "/f.txt";
    const struct {
        const char* what;
        int file_flags;
        bool connection_takes_writes;
        const char* expected;
    } cases[] = {
        {"file that cannot be read", O_WRONLY, true, "WEBSERV: Error reading from file.\r\n"},
        {"connection that takes no writes", O_RDONLY, false, "WEBSERV: Error sending file.\r\n"},
    };
    for (const auto& c : cases) {
        // Each failure exits the process, so it runs in a child. The lambda never returns, which
        // leaves its text empty.
        const auto r = webtest::in_child([&] {
            const int fd = open(file.c_str(), c.file_flags);
            // A connection over a read-only file descriptor, so every write to it fails.
            net::Connection read_only(open(file.c_str(), O_RDONLY));
            Return_Resource(c.connection_takes_writes ? conn : read_only, fd, &req,
                            SEND_PROGRESS_TIME);
            return std::string("returned");
        });
        EXPECT_EQ(r.text, "") << c.what;
        EXPECT_EQ(r.console, c.expected) << c.what;
        EXPECT_EQ(webtest::describe_status(r.status), "exit 1") << c.what;
    }
}

// A body waits for the client only so long after it last took some: a
// client that keeps taking gets all of it however long the whole takes, one
// that stops ends the child.
TEST(BodyProgress, AStalledClientEndsTheChildAndASlowOneGetsAll) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // One 64 KiB read every 50 ms takes about 16 reads for the 1 MiB body. That is well over twice
    // kProgress, so a slow reader passes only if the wait restarts after each bit of progress.
    constexpr auto kProgress = 300ms;
    constexpr size_t kReadSize = 64 * 1024;
    constexpr auto kReadPause = 50ms;
    const std::string body(1024 * 1024, 'b');
    const webtest::TempDir dir;
    dir.write("big.bin", body);
    const struct {
        const char* name;
        bool file;
        bool reads;
        const char* console;
    } cases[] = {
        {"file, slow reader", true, true, ""},
        {"file, stalled", true, false, "WEBSERV: Error sending file.\r\n"},
        {"script output, slow reader", false, true, ""},
        {"script output, stalled", false, false, "WEBSERV: Error sending content.\r\n"},
    };
    for (const auto& c : cases) {
        board_test::SocketPair pair;
        std::string received;
        const auto start = Clock::now();
        const auto r = webtest::in_child(
            [&] {
                // The child uses this end directly. The parent closes its own copy, so the peer
                // sees the end once the child exits.
                net::Connection conn(pair.end);
                ReqInfo req;
                InitReqInfo(&req, dir.path().c_str());
                req.cgi = !c.file;
                req.content = body;
                req.length = static_cast<long>(body.size());
                // Script output is sent from req.content, and 0 is passed as the descriptor, as
                // for scripts.
                const int fd = c.file ? open((dir.path() + "/big.bin").c_str(), O_RDONLY) : 0;
                Return_Resource(conn, fd, &req, kProgress);
                return std::string("sent");
            },
            [&] {
                close(pair.release_end());
                // The loop does not run for a stalled client, so the socket buffer fills and the
                // sender must give up. Otherwise it reads until recv_bytes returns nothing.
                for (std::string got; c.reads; received += got) {
                    got = board_test::recv_bytes(pair.peer, kReadSize, 2s);
                    if (got.empty()) break;
                    std::this_thread::sleep_for(kReadPause);
                }
            });
        // This is measured in the parent and covers the child's whole life, including the exit of
        // a stalled child.
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.console, c.console) << c.name;
        if (c.reads) {
            EXPECT_EQ(r.text, "sent") << c.name;
            EXPECT_TRUE(received == body) << c.name << ": " << received.size() << " bytes";
            EXPECT_GT(took, 2 * kProgress) << c.name << ": too fast to show the waits restart";
        } else {
            EXPECT_EQ(webtest::describe_status(r.status), "exit 1") << c.name;
            // A stalled client ends the child no sooner than one progress interval, and within a
            // second after it.
            EXPECT_GE(took, kProgress) << c.name;
            EXPECT_LT(took, kProgress + 1s) << c.name;
        }
    }
}

}  // namespace
