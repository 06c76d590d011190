// What paneld checks before it serves, and the cause its start-up failures
// name. The cause of a listener that cannot be opened is net's: tests/net.
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "webserver/startup.h"

using namespace paneld;

namespace {

// Each case pairs a root with the message expected (null when root_problem finds nothing) and the
// exact cause, so a missing or non-directory root is reported as the root itself, not its htdocs.
TEST(RootProblem, NamesTheFolderThatCannotBeServedAndWhy) {
    const webtest::TempDir dir;
    const std::string& d = dir.path();
    dir.make_dir("good/htdocs");
    dir.make_dir("bare");
    dir.write("file", "x");
    // Written as a file, htdocs exists under an existing root yet is not a directory, which gives
    // the second htdocs case.
    dir.write("htdocs-file/htdocs", "x");
    const char* const no_root = "Can't use the server root directory.";
    const char* const no_htdocs = "Can't serve the htdocs directory of the server root.";
    // Only htdocs causes carry this suffix; a root's cause is its path and the system's reason
    // alone.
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
        // ASSERT ends the test on a mismatch, so the dereferences below never reach an empty
        // optional.
        ASSERT_EQ(problem.has_value(), c.message != nullptr) << c.root;
        if (!problem) continue;
        EXPECT_STREQ(problem->message, c.message) << c.root;
        EXPECT_EQ(problem->cause, c.cause);
    }
}

}  // namespace
