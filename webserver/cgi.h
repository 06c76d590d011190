// Running a script and collecting its output.
#pragma once

#include <cstddef>

#include "net/connection.h"

struct ReqInfo;

// Script output kept at most; a script writing more is answered with 500.
inline constexpr size_t MAX_CGI_OUTPUT = 1024 * 1024;

// 0 when the script ran and exited with 0; its wait status when it did not;
// -1 when it could not be started or its output could not be stored. The
// script gets no copy of the connection.
int execute_cgi(const net::Connection& conn, ReqInfo* reqinfo);
