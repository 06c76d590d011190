#include "auth/credentials.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "codec/base64.h"

namespace auth {

namespace {

constexpr std::string_view kBasicScheme = "basic";

// Control characters never belong to a name or password, and a NUL would
// cut the text that the C library's crypt reads.
bool printable(std::string_view text) {
    return std::ranges::none_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// Wipes a decoded text on every path out, the success path included: what
// is kept is copied out of it first.
struct WipedText {
    std::string text;
    ~WipedText() { wipe(text); }
};

}  // namespace

BasicCredentials::~BasicCredentials() { wipe(password); }

std::optional<BasicCredentials> parse_basic(std::string_view authorization) {
    authorization = trim_blanks(authorization);
    const size_t blank = authorization.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = authorization.substr(0, blank);
    const bool is_basic = std::ranges::equal(scheme, kBasicScheme, [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (!is_basic) return std::nullopt;
    WipedText plain;
    auto decoded = base64_decode(trim_blanks(authorization.substr(blank)));
    if (!decoded) return std::nullopt;
    plain.text.swap(*decoded);  // swapped, not moved: no copy stays behind unwiped
    const size_t colon = plain.text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    BasicCredentials credentials;
    credentials.user.assign(plain.text, 0, colon);
    credentials.password.assign(plain.text, colon + 1);
    if (!printable(credentials.user) || !printable(credentials.password)) return std::nullopt;
    return credentials;
}

std::optional<std::string_view> cookie_value(std::string_view cookie_header,
                                             std::string_view name) {
    while (!cookie_header.empty()) {
        const size_t end = std::min(cookie_header.find(';'), cookie_header.size());
        const std::string_view pair = trim_blanks(cookie_header.substr(0, end));
        cookie_header.remove_prefix(std::min(end + 1, cookie_header.size()));
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        if (trim_blanks(pair.substr(0, equals)) == name)
            return trim_blanks(pair.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace auth
