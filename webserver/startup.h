// What paneld checks before it serves, and the line that names the cause of
// a start-up failure: what failed, the system's reason, the usual fix.
#pragma once

#include <optional>
#include <string>

namespace paneld {

// Why a server root cannot be served: the line that says so, and the line
// of its cause.
struct RootProblem {
    const char* message;
    std::string cause;
};

// The problem of serving `root` (its htdocs folder must be a folder that
// paneld may read and enter), or none.
std::optional<RootProblem> root_problem(const std::string& root);

}  // namespace paneld
