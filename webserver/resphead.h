// Content types and response headers.
#pragma once

#include "net/connection.h"

struct ReqInfo;

// Content type for the extension of name (from its last '.'), or nullptr.
const char* get_mime_type(const char* name);

// Send the response's header in one piece; a child whose client does not
// take it cannot go on, and ends.
void Output_HTTP_HeadersOK(net::Connection& conn, const ReqInfo* reqinfo);
void Output_HTTP_HeadersError(net::Connection& conn, const ReqInfo* reqinfo);
