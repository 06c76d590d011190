// Content types and response headers.
#pragma once

struct ReqInfo;

// Content type for the extension of name (from its last '.'), or nullptr.
const char* get_mime_type(const char* name);

int Output_HTTP_HeadersOK(int conn, const ReqInfo* reqinfo);
int Output_HTTP_HeadersError(int conn, const ReqInfo* reqinfo);
