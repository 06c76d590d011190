// Content types and response headers.
#pragma once

#include <chrono>

#include "net/connection.h"

namespace paneld {

struct ReqInfo;

// Content type for the extension of name (from its last '.'), or nullptr.
const char* get_mime_type(const char* name);

// Send the response's header in one piece, waiting up to `progress` for the
// client to take it; a child whose client does not cannot go on, and ends.
void Output_HTTP_HeadersOK(net::Connection& conn, const ReqInfo* reqinfo,
                           std::chrono::milliseconds progress);
void Output_HTTP_HeadersError(net::Connection& conn, const ReqInfo* reqinfo,
                              std::chrono::milliseconds progress);

}  // namespace paneld
