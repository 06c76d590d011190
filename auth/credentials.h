// The credentials a request carries: Basic credentials in its
// Authorization header (programs, and browsers once asked) and the panel's
// session cookie (browsers, which cannot set headers on a WebSocket). Pure
// parsers over the header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// A user name and password. The password is wiped when the record goes, so
// that it does not linger in freed memory.
struct BasicCredentials {
    std::string user;
    std::string password;

    BasicCredentials() = default;
    BasicCredentials(const BasicCredentials&) = delete;
    BasicCredentials& operator=(const BasicCredentials&) = delete;
    BasicCredentials(BasicCredentials&&) = default;
    BasicCredentials& operator=(BasicCredentials&&) = default;
    ~BasicCredentials();
};

// The credentials of an Authorization header's value "Basic <base64 of
// user:password>" (scheme without case, as RFC 7617 says); nothing when the
// value is of another scheme or malformed: no colon, bad base64, or a NUL
// or control character in the user or password.
std::optional<BasicCredentials> parse_basic(std::string_view authorization);

// The value of the cookie `name` in a Cookie header's value
// ("a=1; b=2"); nothing when it is not there.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace auth
