// Running scripts: exit status, captured output, argument vector.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "webserver/cgi.h"
#include "webserver/reqhead.h"

using namespace paneld;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far more than any script here takes, short of the ones that never end.
constexpr std::chrono::seconds kPlentyOfTime{30};

struct ScriptRun {
    std::string outcome;  // "ok", "exit N", "signal N" or "failed"
    std::string content;  // the stored output
    long length = -1;
    std::string console;
};

class Scripts : public ::testing::Test {
protected:
    // Runs `program` for a request of /x.sh whose body is `content` (or
    // none), with the server root `cwd` (by default the test directory).
    ScriptRun run(const std::string& program, const char* content = nullptr,
                  const std::string& cwd = {},
                  std::chrono::seconds script_time = kPlentyOfTime) const {
        const std::string root = cwd.empty() ? dir.path() : cwd;
        const auto r = webtest::in_child([&] {
            ReqInfo req;
            InitReqInfo(&req, root.c_str());
            req.resource = "/x.sh";
            req.root = program.c_str();
            if (content != nullptr) req.content = content;
            const net::Connection none;
            const int rc = execute_cgi(none, &req, script_time);
            std::string s = rc == 0              ? "ok"
                            : rc == -1           ? "failed"
                            : rc == CGI_TOO_SLOW ? "too slow"
                                                 : webtest::describe_status(rc);
            s += "\n" + std::to_string(req.length) + "\n";
            if (req.content)
                s.append(req.content->data(), req.length > 0 ? static_cast<size_t>(req.length) : 0);
            return s;
        });
        ScriptRun result;
        const size_t a = r.text.find('\n');
        const size_t b = r.text.find('\n', a + 1);
        if (b == std::string::npos) {
            result.outcome = "no result: " + webtest::describe_status(r.status) + " " + r.console;
            return result;
        }
        result.outcome = r.text.substr(0, a);
        result.length = std::stol(r.text.substr(a + 1, b - a - 1));
        result.content = r.text.substr(b + 1);
        result.console = r.console;
        return result;
    }

    std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
        dir.write(name, "#!/bin/sh\n" + body, mode);
        return dir.path() + "/" + name;
    }

    webtest::TempDir dir;
};

TEST_F(Scripts, OutcomeAndStoredOutput) {
    const std::string big(5000, 'x');
    const struct {
        const char* body;
        const char* outcome;
        std::string content;
    } cases[] = {
        {"printf '{\"a\":1}'", "ok", "{\"a\":1}"},
        {"", "ok", ""},
        {"printf 'ab\\000cd'", "ok", "ab"},  // the output is text: it ends at a NUL
        {"head -c 5000 /dev/zero | tr '\\000' x", "ok", big},
        {"printf 'partial'; exit 1", "exit 1", "partial"},
        {"printf 'partial'; exit 3", "exit 3", "partial"},
        {"kill -9 $$", "signal 9", ""},
    };
    for (const auto& c : cases) {
        const ScriptRun r = run(script("s.sh", c.body));
        EXPECT_EQ(r.outcome, c.outcome) << c.body;
        EXPECT_EQ(r.content, c.content) << c.body;
        EXPECT_EQ(r.length, static_cast<long>(c.content.size())) << c.body;
        EXPECT_EQ(r.console, "") << c.body;
    }
}

TEST_F(Scripts, OutputUpToTheBoundIsKeptWhole) {
    const ScriptRun r = run(
        script("s.sh", "head -c " + std::to_string(MAX_CGI_OUTPUT) + " /dev/zero | tr '\\000' y"));
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.length, static_cast<long>(MAX_CGI_OUTPUT));
    EXPECT_TRUE(r.content == std::string(MAX_CGI_OUTPUT, 'y'));
}

TEST_F(Scripts, OutputBeyondTheBoundFailsAndTheScriptRunsToItsEnd) {
    const std::string marker = dir.path() + "/finished";
    const ScriptRun r = run(script("s.sh", "head -c " + std::to_string(2 * MAX_CGI_OUTPUT + 1) +
                                               " /dev/zero && touch " + marker));
    EXPECT_EQ(r.outcome, "failed");
    EXPECT_EQ(r.console, "execute_cgi: output too long\r\n");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the script was not drained to its end";
}

// However a script holds on past its time, it and what it started are
// killed and the run ends soon after the time. Every process writes its pid
// to a file; none may run afterwards (one reparented away may stay a
// zombie until its new parent reaps it).
TEST_F(Scripts, PastItsTimeTheScriptAndItsProcessGroupAreKilled) {
    const std::string pids = dir.path() + "/pids";
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"never ends", "echo $$ > " + pids + "; printf part; sleep 100"},
        {"writes without end", "echo $$ > " + pids + "; yes"},
        {"closes its output", "echo $$ > " + pids + "; exec >&-; sleep 100"},
        {"leaves a child holding its output",
         "sleep 100 & echo $! > " + pids + "; echo $$ >> " + pids + "; printf done"},
        {"waits for its child",
         "sleep 100 & echo $! > " + pids + "; echo $$ >> " + pids + "; wait"},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        const ScriptRun r = run(script("s.sh", c.body), nullptr, {}, 1s);
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.outcome, "too slow") << c.name;
        EXPECT_EQ(r.console, "execute_cgi: script time of 1 s passed, script stopped\r\n")
            << c.name;
        EXPECT_GE(took, 1s) << c.name;
        EXPECT_LT(took, 3s) << c.name;
        std::ifstream list(pids);
        size_t listed = 0;
        for (pid_t pid; list >> pid; ++listed) {
            EXPECT_TRUE(webtest::wait_until_ended(pid, 2s)) << c.name << ": " << pid;
        }
        EXPECT_GT(listed, 0u) << c.name;
    }
}

// Reported either at the start or (where the start cannot tell, as under an
// emulator) by the exit status of the process that failed to become it.
TEST_F(Scripts, ProgramsThatCannotStart) {
    dir.write("garbage.sh", "\x01\x02\x03 not a program\n", 0755);
    for (const std::string& program : {dir.path() + "/garbage.sh", dir.path() + "/missing.sh"}) {
        const std::string outcome = run(program).outcome;
        EXPECT_TRUE(outcome == "failed" || outcome == "exit 127") << program << ": " << outcome;
    }
}

TEST_F(Scripts, ArgumentsAreTheServerRootAndTheBody) {
    const std::string show = script("show.sh", "printf '%s|' \"$#\" \"$@\"");
    const struct {
        const char* content;
        std::string expected;
    } cases[] = {
        {nullptr, "1|" + dir.path() + "|"},
        {"x=1", "2|" + dir.path() + "|x=1|"},
        {"EMPTY", "2|" + dir.path() + "|EMPTY|"},
        {"a b&c", "2|" + dir.path() + "|a b&c|"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(show, c.content).content, c.expected) << (c.content ? c.content : "(none)");
    }
}

// Through an interpreter line argument 0 is lost; started directly, a shell
// shows the whole vector: the request path, then the root (here a file of
// commands for that shell), then the body.
TEST_F(Scripts, ArgumentVectorStartsWithTheRequestPath) {
    dir.write("commands", "tr '\\000' '|' < /proc/$$/cmdline\n");
    const std::string commands = dir.path() + "/commands";
    EXPECT_EQ(run("/bin/sh", "x=1", commands).content, "/x.sh|" + commands + "|x=1|");
    EXPECT_EQ(run("/bin/sh", nullptr, commands).content, "/x.sh|" + commands + "|");
}

}  // namespace
