// The session cookie: paneld hands it out with every request that signed
// in, and the relay takes it in place of a password, since a browser sends
// a host's cookies to every port of it but cannot put credentials on a
// WebSocket. The cookie is sealed with an HMAC keyed by the servers' session
// key, over the user's line of the password file: a copy of the password
// file alone cannot make one, a changed line ends that user's sessions, and
// a new key ends them all.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/users.h"
#include "base/result.h"

namespace auth {

inline constexpr std::string_view kSessionCookie = "board_session";

// A session lasts a working day at most, then the browser asks again.
inline constexpr int64_t kSessionSeconds = 12 * 60 * 60;

// The servers' session key: 256 bits, as many as the HMAC's SHA-256 gives.
inline constexpr size_t kSessionKeyBytes = 32;

// The file's name beside the password file when none is given.
inline constexpr std::string_view kSessionKeyName = "session.key";

// The key both servers seal sessions with, wiped when it goes.
struct SessionKey {
    std::array<unsigned char, kSessionKeyBytes> bytes{};
    // Set when users other than the owner and the group may read the file.
    std::string warning;

    SessionKey() = default;
    SessionKey(const SessionKey&) = default;
    SessionKey& operator=(const SessionKey&) = default;
    ~SessionKey();
};

// The key file's path when none is given: beside the password file at
// `password_file`.
std::string default_session_key_path(std::string_view password_file);

// The key of the file at `path`, made (random, mode 0600) when there is no
// such file yet. Two programs starting at once end with the same key: the
// file appears whole or not at all, and the one that finds it there reads
// it. The failure names the file.
base::Result<SessionKey> load_or_create_session_key(const std::string& path);

// The cookie's value for `user`, ending at `expires` (seconds since the
// epoch).
std::string make_session(const SessionKey& key, const User& user, int64_t expires);

// The user a cookie's value was made for, when its seal holds under `key`
// for that user's line as the file has it now and it has not ended at
// `now`; null otherwise (also for any malformed value).
const User* session_user(std::string_view value, const Users& users, const SessionKey& key,
                         int64_t now);

// The Set-Cookie header line (with its CRLF) for a session ending
// kSessionSeconds after `now`; `secure` when the connection is encrypted.
std::string session_cookie_line(const SessionKey& key, const User& user, int64_t now, bool secure);

}  // namespace auth
