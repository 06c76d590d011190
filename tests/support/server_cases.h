// Cases both servers' process tests run alike: the listen addresses, and
// the password file and credentials of a sign-in.
#pragma once

#include <ostream>
#include <string>

namespace board_test {

inline constexpr const char* kIPv4Loopback = "127.0.0.1";
inline constexpr const char* kIPv6Loopback = "::1";

// Which of this host's loopback addresses reach a server listening on
// `listen`.
struct ListenCase {
    const char* name;
    const char* listen;
    bool over_ipv4;
    bool over_ipv6;
};

inline void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

inline constexpr ListenCase kListenCases[] = {
    {"IPv4Loopback", kIPv4Loopback, true, false},
    {"IPv6Loopback", kIPv6Loopback, false, true},
    {"BothFamilies", "::", true, true},
};

// The hash of "opensesame", as `openssl passwd -6` writes it, and of the
// same password as `openssl passwd -5` does.
inline constexpr const char* kAnnsHash =
    "$6$fixedsalt$fZ0oZo5.KQmEOG9CtOghmTLX7gnRf/9mPuodFoWX0QqWIMs1swgAQe5Q1g0/uoYfbcz."
    "743JQ35NAJwzZzPxq.";
inline constexpr const char* kAnnsOtherHash =
    "$5$fixedsalt$R2wyzu.WliT4h3S8ZXc3PTif3JacmyLuG4FAqg9NZ78";

// Authorization lines: ann's right password, a wrong one, an unknown user.
inline const std::string kAnn = "Authorization: Basic YW5uOm9wZW5zZXNhbWU=\r\n";  // ann:opensesame
inline const std::string kWrongPassword =
    "Authorization: Basic YW5uOm9wZW5zZXNhbUU=\r\n";  // ann:opensesamE
inline const std::string kUnknownUser =
    "Authorization: Basic Ym9iOm9wZW5zZXNhbWU=\r\n";  // bob:opensesame

}  // namespace board_test
