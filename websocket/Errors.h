// Every reason the relay turns a client away before it is listed, with the
// console message and the status line: one table, so that each is spelled
// once. The service thread does the turning away (Websocket.h: refuse).
#pragma once

namespace relay {

// A reason to turn a client away: the console message and the status line;
// either may be absent.
struct Refusal {
    const char* message;
    const char* status;
};

namespace refusals {

inline constexpr const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr const char* kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
// Asks the client to sign in; the realm is the panel's, so one sign-in
// serves both.
inline constexpr const char* kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"board\"\r\n\r\n";
inline constexpr const char* kTooManyRequests = "HTTP/1.1 429 Too Many Requests\r\n\r\n";
inline constexpr const char* kInternalError = "HTTP/1.1 500 Internal Error\r\n\r\n";
inline constexpr const char* kNotImplemented = "HTTP/1.1 501 Not Implemented\r\n\r\n";
// A connection over the cap, or with no descriptor to serve it, is answered
// with this by the accept loop itself and closed (no console block).
inline constexpr const char* kServiceUnavailable = "HTTP/1.1 503 Service Unavailable\r\n\r\n";

// While the request is collected.
// Past the receive budget a client gets no answer and no console block.
inline constexpr Refusal kTooSlow{nullptr, nullptr};
inline constexpr Refusal kNoRequest{"Didn't receive any headers from the client.", kBadRequest};
inline constexpr Refusal kTlsRequest{"SSL request is not supported yet.", kNotImplemented};
inline constexpr Refusal kRequestTooLong{"The request headers were too long.", kBadRequest};
inline constexpr Refusal kNoMemory{"Couldn't allocate memory.", kInternalError};
inline constexpr Refusal kNoMoreMemory{"Couldn't reallocate memory.", kInternalError};

// While the request is parsed and answered.
inline constexpr Refusal kNoLines{"The parsing of the headers went wrong.", kBadRequest};
inline constexpr Refusal kBadRequestLine{"The headerline of the request was invalid.", kBadRequest};
inline constexpr Refusal kForeignHost{"The requested host is not accepted by us.", kForbidden};
inline constexpr Refusal kPlainHttp{
    "Received a HTTP Request. We are not yet ready to handle these.\n", kNotImplemented};
inline constexpr Refusal kMissingHeaders{"The client did not send the required websocket headers.",
                                         kBadRequest};
inline constexpr Refusal kBadUpgrade{"Unknown upgrade value.", kBadRequest};
inline constexpr Refusal kBadConnection{"Unknown connection value.", kBadRequest};
inline constexpr Refusal kMissingHybi00Keys{
    "hybi-00: didn't receive all the headers required  to evaluate if the handshake was valid",
    kBadRequest};
inline constexpr Refusal kMissingKey{
    "RFC6455: didn't receive all the headers required  to evaluate if the handshake was valid",
    kBadRequest};
inline constexpr Refusal kInvalidKeys{"The keys sent in the header was invalid.", kBadRequest};
inline constexpr Refusal kNoSha1{"Was not able to do SHA1-hash of the key.", kInternalError};
inline constexpr Refusal kNoBinaryFrames{
    "hybi-00 and hixie-75 clients have no binary frames, and this relay sends binary (--binary).",
    kNotImplemented};

}  // namespace refusals

}  // namespace relay
