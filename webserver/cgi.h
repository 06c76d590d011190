// Running a script and collecting its output.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/connection.h"

namespace paneld {

struct ReqInfo;

// Script output kept at most; a script writing more is answered with 500.
inline constexpr size_t MAX_CGI_OUTPUT = 1024 * 1024;

// What execute_cgi returns for a script that ran past its time; no wait
// status is negative.
inline constexpr int CGI_TOO_SLOW = -2;

// 0 when the script ran and exited with 0; its wait status when it did not;
// -1 when it could not be started or its output could not be stored;
// CGI_TOO_SLOW when it had not ended its output and exited within
// `script_time`, and it and every process of its group were killed. The
// script gets no copy of the connection, and is reaped before this returns.
int execute_cgi(const net::Connection& conn, ReqInfo* reqinfo, std::chrono::seconds script_time);

}  // namespace paneld
