// The one way a request-level failure is reported: console block, HTTP
// status line to the client, then the close. The client is gone afterwards.
#pragma once

#include "Websocket.h"

void handshake_error(const char* message, const char* status, ws_client* n);
