// The session cookie: paneld hands it out with every request that signed
// in, and the relay takes it in place of a password, since a browser sends
// a host's cookies to every port of it but cannot put credentials on a
// WebSocket. No key to set up: the cookie is sealed with an HMAC keyed by
// the user's line of the password file, which only the services can read,
// so it ends when that line changes or goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/users.h"

namespace auth {

inline constexpr std::string_view kSessionCookie = "board_session";

// A session lasts a working day at most, then the browser asks again.
inline constexpr int64_t kSessionSeconds = 12 * 60 * 60;

// The cookie's value for `user`, ending at `expires` (seconds since the
// epoch).
std::string make_session(const User& user, int64_t expires);

// The user a cookie's value was made for, when its seal holds for that
// user's line as the file has it now and it has not ended at `now`; null
// otherwise (also for any malformed value).
const User* session_user(std::string_view value, const Users& users, int64_t now);

// The Set-Cookie header line (with its CRLF) for a session ending
// kSessionSeconds after `now`; `secure` when the connection is encrypted.
std::string session_cookie_line(const User& user, int64_t now, bool secure);

}  // namespace auth
