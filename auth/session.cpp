#include "auth/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "codec/base64.h"
#include "codec/decimal.h"

namespace auth {

namespace {

// value = base64(user) "." expiry "." hex(HMAC-SHA-256(line, purpose user "\n" expiry))
constexpr char kSeparator = '.';
constexpr std::string_view kPurpose = "board session\n";
constexpr size_t kMacBytes = 32;  // SHA-256
// The longest user name a cookie carries: far more than any file lists,
// and a bound on what a forged value makes the server decode.
constexpr size_t kMaxEncodedUser = 512;

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    base64_encode(bytes.data(), bytes.size(), out.data(), out.size());
    out.pop_back();
    return out;
}

std::string hex(const unsigned char* bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// The seal of a session: keyed by the user's whole line, so that a new
// password (or a new name) ends every session of the old one.
std::string seal(const User& user, int64_t expires) {
    const std::string key = user.name + ':' + user.hash;
    const std::string message = std::string(kPurpose) + user.name + '\n' + std::to_string(expires);
    std::array<unsigned char, kMacBytes> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
         &length);
    return hex(mac.data(), length);
}

}  // namespace

std::string make_session(const User& user, int64_t expires) {
    return base64(user.name) + kSeparator + std::to_string(expires) + kSeparator +
           seal(user, expires);
}

const User* session_user(std::string_view value, const Users& users, int64_t now) {
    const size_t first = value.find(kSeparator);
    const size_t second =
        value.find(kSeparator, first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos || first > kMaxEncodedUser) return nullptr;
    const auto name = base64_decode(value.substr(0, first));
    const auto expires = parse_decimal(value.substr(first + 1, second - first - 1), 1, INT64_MAX);
    if (!name || !expires) return nullptr;
    const auto end = static_cast<int64_t>(*expires);
    // A session that ends later than one made now could is not one of ours.
    if (end <= now || end > now + kSessionSeconds) return nullptr;
    const User* const user = users.find(*name);
    if (user == nullptr) return nullptr;
    const std::string expected = seal(*user, end);
    const std::string_view given = value.substr(second + 1);
    const bool sealed = given.size() == expected.size() &&
                        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
    return sealed ? user : nullptr;
}

std::string session_cookie_line(const User& user, int64_t now, bool secure) {
    std::string line = "Set-Cookie: " + std::string(kSessionCookie) + '=' +
                       make_session(user, now + kSessionSeconds) +
                       "; Max-Age=" + std::to_string(kSessionSeconds) +
                       "; Path=/; HttpOnly; SameSite=Strict";
    if (secure) line += "; Secure";
    return line + "\r\n";
}

}  // namespace auth
