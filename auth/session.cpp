#include "auth/session.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "auth/secret_file.h"
#include "codec/base64.h"
#include "codec/decimal.h"

namespace auth {

namespace {

// value = base64(user) "." expiry "." hex(HMAC-SHA-256(key, purpose user "\n" expiry "\n" line))
// where line is the user's line_digest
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

// The seal of a session: over the user's whole line, so that a new
// password, name or role ends every session of the old one.
std::string seal(const SessionKey& key, const User& user, int64_t expires) {
    std::string message = std::string(kPurpose) + user.name + '\n' + std::to_string(expires) + '\n';
    message.append(reinterpret_cast<const char*>(user.line.data()), user.line.size());
    std::array<unsigned char, kMacBytes> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
         &length);
    return hex(mac.data(), length);
}

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Writes the key to the open file `temporary` and links it to `path`,
// unless a file is there already: 0, or the error.
int write_and_link(const Descriptor& file, const SessionKey& key, const std::string& temporary,
                   const std::string& path) {
    const ssize_t wrote = write(file.fd, key.bytes.data(), key.bytes.size());
    if (wrote < 0) return errno;
    if (static_cast<size_t>(wrote) != key.bytes.size()) return EIO;
    if (fsync(file.fd) != 0) return errno;
    if (link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) return errno;
    return 0;
}

// Writes a new random key to `path` unless a file is there already. The
// key goes to a file of its own (mode 0600) first and is linked to `path`
// whole, so that a program starting at the same moment reads either no
// file or the whole key; linking never replaces a key another made first.
base::Result<base::Done> create_key_file(const std::string& path) {
    SessionKey key;
    if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
        return base::Failure{0, "the system gave no random bytes for a new key"};
    std::string temporary = path + ".XXXXXX";
    const Descriptor file{mkostemp(temporary.data(), O_CLOEXEC)};
    if (file.fd < 0) return base::Failure{errno, std::strerror(errno)};
    const int error = write_and_link(file, key, temporary, path);
    unlink(temporary.c_str());
    if (error != 0) return base::Failure{error, std::strerror(error)};
    return base::Done{};
}

}  // namespace

SessionKey::~SessionKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::string default_session_key_path(std::string_view password_file) {
    const size_t slash = password_file.rfind('/');
    const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                             : password_file.substr(0, slash + 1));
    return folder + std::string(kSessionKeyName);
}

base::Result<SessionKey> load_or_create_session_key(const std::string& path) {
    const auto failure = [&](int error, std::string_view why) {
        return base::Failure{error,
                             "Can't use the session key file " + path + ": " + std::string(why)};
    };
    base::Result<SecretFile> file = read_secret_file(path.c_str());
    if (!file && file.failure().error == ENOENT) {
        const auto made = create_key_file(path);
        if (!made) return failure(made.failure().error, made.failure().words);
        file = read_secret_file(path.c_str());
    }
    if (!file) return failure(file.failure().error, file.failure().words);
    SessionKey key;
    const bool whole = file->text.size() == key.bytes.size();
    if (whole) std::memcpy(key.bytes.data(), file->text.data(), key.bytes.size());
    OPENSSL_cleanse(file->text.data(), file->text.size());
    if (!whole)
        return failure(0,
                       "it must hold 32 bytes (remove it, and a new key is made; every "
                       "session then ends)");
    if (file->others_may_read())
        key.warning = "Warning: other users can read the session key file " + path +
                      "; make it readable by the services only (chmod o-rwx)";
    return key;
}

std::string make_session(const SessionKey& key, const User& user, int64_t expires) {
    return base64(user.name) + kSeparator + std::to_string(expires) + kSeparator +
           seal(key, user, expires);
}

const User* session_user(std::string_view value, const Users& users, const SessionKey& key,
                         int64_t now) {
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
    const std::string expected = seal(key, *user, end);
    const std::string_view given = value.substr(second + 1);
    const bool sealed = given.size() == expected.size() &&
                        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
    return sealed ? user : nullptr;
}

std::string session_cookie_line(const SessionKey& key, const User& user, int64_t now, bool secure) {
    std::string line = "Set-Cookie: " + std::string(kSessionCookie) + '=' +
                       make_session(key, user, now + kSessionSeconds) +
                       "; Max-Age=" + std::to_string(kSessionSeconds) +
                       "; Path=/; HttpOnly; SameSite=Strict";
    if (secure) line += "; Secure";
    return line + "\r\n";
}

}  // namespace auth
