// What paneld checks before it serves, and the cause its start-up failures
// name: the unit-level cases, such as a privileged port, that a process test
// run as root cannot reach.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "webserver/startup.h"

namespace {

TEST(ListenFailureCause, NamesThePortTheReasonAndTheUsualFix) {
    const std::string setcap =
        ": run as root or give paneld the capability: sudo setcap cap_net_bind_service=+ep "
        "/usr/sbin/paneld";
    const struct {
        int error;
        const char* address;
        long port;
        std::string cause;
    } cases[] = {
        {EADDRINUSE, "0.0.0.0", 80,
         "port 80 on 0.0.0.0: Address already in use: another program listens on port 80: stop "
         "it or choose another port with --port"},
        {EACCES, "0.0.0.0", 80, "port 80 on 0.0.0.0: Permission denied" + setcap},
        {EACCES, "::", 1023, "port 1023 on ::: Permission denied" + setcap},
        {EPERM, "0.0.0.0", 443, "port 443 on 0.0.0.0: Operation not permitted" + setcap},
        // No capability opens a port that needs none.
        {EACCES, "0.0.0.0", 1024, "port 1024 on 0.0.0.0: Permission denied"},
        {EADDRNOTAVAIL, "192.0.2.7", 8080,
         "port 8080 on 192.0.2.7: Cannot assign requested address: 192.0.2.7 is no address of "
         "this machine: choose another with --listen"},
        {EMFILE, "0.0.0.0", 80, "port 80 on 0.0.0.0: Too many open files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listen_failure_cause(c.error, c.address, c.port, "/usr/sbin/paneld"), c.cause);
    }
}

TEST(RootProblem, NamesTheFolderThatCannotBeServedAndWhy) {
    const webtest::TempDir dir;
    const std::string& d = dir.path();
    dir.make_dir("good/htdocs");
    dir.make_dir("bare");
    dir.write("file", "x");
    dir.write("htdocs-file/htdocs", "x");
    const char* const no_root = "Can't use the server root directory.";
    const char* const no_htdocs = "Can't serve the htdocs directory of the server root.";
    const std::string go_here = ": the files served go in this folder";
    const struct {
        std::string root;
        const char* message;  // null: none
        std::string cause;
    } cases[] = {
        {d + "/good", nullptr, ""},
        {d + "/missing", no_root, d + "/missing: No such file or directory"},
        {d + "/file", no_root, d + "/file: Not a directory"},
        {d + "/bare", no_htdocs, d + "/bare/htdocs: No such file or directory" + go_here},
        {d + "/htdocs-file", no_htdocs, d + "/htdocs-file/htdocs: Not a directory" + go_here},
    };
    for (const auto& c : cases) {
        const auto problem = root_problem(c.root);
        ASSERT_EQ(problem.has_value(), c.message != nullptr) << c.root;
        if (!problem) continue;
        EXPECT_STREQ(problem->message, c.message) << c.root;
        EXPECT_EQ(problem->cause, c.cause);
    }
}

}  // namespace
