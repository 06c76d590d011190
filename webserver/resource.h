// Resolving the requested path, sending the body and the error page.
#pragma once

#include <chrono>
#include <cstddef>

#include "net/connection.h"

namespace paneld {

struct ReqInfo;

// A descriptor (> 0) of the opened file under htdocs, 0 for a script under
// cgi, -1 on failure with errno telling why (EACCES means permission denied).
int Check_Resource(ReqInfo* reqinfo);

// Send the response's body: the file `resource` or the script's output, or
// the error page, waiting up to `progress` each time for the client to take
// more. A child whose client or file fails cannot go on, and ends.
void Return_Resource(net::Connection& conn, int resource, const ReqInfo* reqinfo,
                     std::chrono::milliseconds progress);
// The error page's bytes, all sent.
size_t Return_Error_Msg(net::Connection& conn, const ReqInfo* reqinfo,
                        std::chrono::milliseconds progress);

}  // namespace paneld
