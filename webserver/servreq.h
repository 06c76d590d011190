// Serving one request on an accepted connection.
#pragma once

// 0 when a response (possibly an error page) was sent, -1 when no request
// arrived and nothing was sent.
int Service_Request(int conn, const char* cwd);
