// The sign-in parsers on arbitrary header values from a client, and the
// password file's reader on arbitrary text: the first byte picks the
// parser, the rest is the value. Each result is checked against what the
// parser promises, so that a wrong answer fails as a crash does.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "auth/credentials.h"
#include "auth/origin.h"
#include "auth/session.h"
#include "auth/users.h"
#include "codec/base64.h"

namespace {

enum Parser : uint8_t { kBasic, kCookie, kSession, kOrigin, kBase64, kUsersFile, kParsers };

void check(bool promise) {
    if (!promise) std::abort();
}

bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

// One user, whose sessions no input can forge.
const auth::Users& users() {
    static const auth::UsersParsed parsed =
        auth::parse_users("ann:$5$fixedsalt$R2wyzu.WliT4h3S8ZXc3PTif3JacmyLuG4FAqg9NZ78\n");
    return parsed.users;
}

// The servers' key, which no input knows.
const auth::SessionKey& key() {
    static const auth::SessionKey fixed = [] {
        auth::SessionKey k;
        k.bytes.fill(0x5A);
        return k;
    }();
    return fixed;
}

// A reading of a password file keeps its promises: every user of a good
// file has a name, a hash without a colon, and the digest of its own line;
// a bad file names a line and why, and lists nobody.
void check_users_file(std::string_view text) {
    // A hash's cost is the file writer's choice, not a client's: rounds or
    // parameters a fuzzer makes up would only run into the time limit.
    if (text.find("rounds=") != std::string_view::npos ||
        text.find("$y$") != std::string_view::npos)
        return;
    const auth::UsersParsed parsed = auth::parse_users(text);
    if (parsed.bad_line != 0) {
        check(parsed.users.list.empty() && !parsed.why.empty());
        return;
    }
    for (const auth::User& user : parsed.users.list) {
        check(!user.name.empty() && user.name.size() <= auth::kMaxUserName);
        check(user.hash.find(':') == std::string::npos && !has_control(user.hash));
        check(user.line == auth::line_digest(user.name, user.hash, user.role));
        check(parsed.users.standing(user.name, user.line) == auth::Standing::kSame);
    }
}

std::string encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    base64_encode(bytes.data(), bytes.size(), out.data(), out.size());
    out.pop_back();
    return out;
}

// "scheme://board.local" in any case, with at most ":port" after it.
bool names_board_local(std::string_view origin) {
    const size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view rest = origin.substr(scheme_end + 3);
    constexpr std::string_view kHost = "board.local";
    if (rest.size() < kHost.size() || strncasecmp(rest.data(), kHost.data(), kHost.size()) != 0)
        return false;
    const std::string_view port = rest.substr(kHost.size());
    return port.empty() || (port.front() == ':' &&
                            port.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (static_cast<Parser>(data[0] % kParsers)) {
        case kBasic:
            if (const auto c = auth::parse_basic(value)) {
                check(!c->user.empty() && c->user.find(':') == std::string::npos);
                check(!has_control(c->user) && !has_control(c->password));
            }
            break;
        case kCookie:
            if (const auto v = auth::cookie_value(value, auth::kSessionCookie)) {
                // A view into the header, without the separators around it.
                check(v->data() >= value.data() &&
                      v->data() + v->size() <= value.data() + value.size());
                check(v->find(';') == std::string_view::npos);
            }
            break;
        case kSession:
            check(auth::session_user(value, users(), key(), std::time(nullptr)) == nullptr);
            break;
        case kOrigin:
            if (const auto policy = auth::parse_origin_list(value)) {
                for (const std::string& o : policy->allowed)
                    check(auth::origin_allowed(o, "board.local", *policy));
            }
            auth::origin_allowed(value, "board.local:8082", {});
            // An origin sent is let on only when it is the Host's own:
            // scheme://board.local and at most a port after it.
            if (!value.empty() &&
                auth::cross_site({{}, value, {}, "board.local"}) == auth::CrossSite::kNo)
                check(names_board_local(value));
            break;
        case kBase64:
            // Only canonical texts decode: decoding then encoding gives the text back.
            if (const auto bytes = base64_decode(value)) check(encode(*bytes) == value);
            break;
        case kUsersFile:
            check_users_file(value);
            break;
        case kParsers:
            break;
    }
    return 0;
}
