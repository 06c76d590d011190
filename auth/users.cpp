#include "auth/users.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/secret_file.h"

namespace auth {

namespace {

// The methods taken: yescrypt (mkpasswd's default), SHA-512 and SHA-256
// crypt (`openssl passwd -6` / `-5`). Older ones (MD5, DES) are too weak to
// guard a device.
constexpr std::array<std::string_view, 3> kMethods = {"$y$", "$6$", "$5$"};

// A setting hashed with when the file lists nobody: no password matches
// then, but the work is done all the same.
constexpr const char* kStandInSetting = "$6$nobody.listed";

bool well_formed_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxUserName && std::ranges::none_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

// The C library's reading of `password` under the setting of `hash`, or
// null. The work area is 32 KiB: on the heap, not on a thread's stack.
struct Crypted {
    std::unique_ptr<crypt_data> area = std::make_unique<crypt_data>();
    const char* text = nullptr;
    ~Crypted() { OPENSSL_cleanse(area.get(), sizeof *area); }
};

void crypt_into(Crypted& out, const std::string& password, const char* hash) {
    out.text = crypt_rn(password.c_str(), hash, out.area.get(), sizeof *out.area);
}

// Why `hash` is not a hash the library can check, or empty.
std::string_view hash_fault(const std::string& hash) {
    // Every crypt hash begins with '$': without one, the line holds the
    // password itself, and the fix is the command that hashes it.
    if (!hash.starts_with('$'))
        return "the password is not hashed: put its hash there instead, as openssl passwd -6 "
               "writes it";
    const bool listed =
        std::ranges::any_of(kMethods, [&](std::string_view m) { return hash.starts_with(m); });
    if (!listed) return "the hash is not of a method taken here ($y$, $6$ or $5$)";
    // SHA-256 crypt counts as legacy to the library, yet `openssl passwd -5`
    // writes it and it is strong enough with its rounds.
    const int salt = crypt_checksalt(hash.c_str());
    if (salt != CRYPT_SALT_OK && salt != CRYPT_SALT_METHOD_LEGACY)
        return "this system's crypt lacks the hash's method";
    // Hashing anything with the whole hash as setting gives the setting
    // back with a checksum of the same length: the library read it all.
    Crypted probe;
    crypt_into(probe, std::string(), hash.c_str());
    const size_t setting_end = hash.rfind('$');
    if (probe.text == nullptr || std::strlen(probe.text) != hash.size() ||
        std::strncmp(probe.text, hash.c_str(), setting_end + 1) != 0)
        return "the hash is malformed";
    return {};
}

}  // namespace

const User* Users::find(std::string_view name) const {
    const auto found = std::ranges::find(list, name, &User::name);
    return found == list.end() ? nullptr : &*found;
}

UsersParsed parse_users(std::string_view text) {
    UsersParsed parsed;
    for (size_t number = 1; !text.empty(); ++number) {
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        const auto fail = [&](std::string_view why) {
            parsed.users.list.clear();
            parsed.bad_line = number;
            parsed.why = why;
            return std::move(parsed);
        };
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("not of the form user:hash");
        User user{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
        if (!well_formed_name(user.name))
            return fail("the user name is empty, longer than 64 characters, or holds a blank");
        if (parsed.users.find(user.name) != nullptr) return fail("the user is listed twice");
        if (const std::string_view fault = hash_fault(user.hash); !fault.empty())
            return fail(fault);
        parsed.users.list.push_back(std::move(user));
    }
    return parsed;
}

bool password_matches(const User* user, const Users& users, const std::string& password) {
    // An unknown user is checked against a known user's hash, of the same
    // method and cost, and fails whatever the outcome.
    const std::string_view hash = user != nullptr      ? std::string_view(user->hash)
                                  : users.list.empty() ? std::string_view(kStandInSetting)
                                                       : std::string_view(users.list.front().hash);
    Crypted out;
    crypt_into(out, password, hash.data());  // each choice is a NUL-terminated text
    const bool same = out.text != nullptr && std::strlen(out.text) == hash.size() &&
                      CRYPTO_memcmp(out.text, hash.data(), hash.size()) == 0;
    return same && user != nullptr;
}

bool UserFile::Version::operator==(const Version& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

UserFile::UserFile(std::string path) : path_(std::move(path)) {
    Reading first = read();
    start_error_ = std::move(first.error);
    if (first.others_may_read)
        start_warning_ = "Warning: other users can read the password file " + path_ +
                         "; make it readable by the services only (chmod o-rwx)";
    users_ = first.users != nullptr ? first.users : std::make_shared<const Users>();
    version_ = first.version;
}

UserFile::Reading UserFile::read() const {
    Reading r;
    const auto fail = [&](std::string why) {
        r.error = "Can't use the password file " + path_ + ": " + why;
        return std::move(r);
    };
    SecretFile file = read_secret_file(path_.c_str());
    if (file.error != 0)
        return fail(file.error == EFBIG ? "larger than 64 KiB" : std::strerror(file.error));
    const struct stat& st = file.status;
    r.version = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    r.others_may_read = file.others_may_read();
    UsersParsed parsed = parse_users(file.text);
    OPENSSL_cleanse(file.text.data(), file.text.size());
    if (parsed.bad_line != 0)
        return fail("line " + std::to_string(parsed.bad_line) + ": " + std::string(parsed.why));
    r.users = std::make_shared<const Users>(std::move(parsed.users));
    return r;
}

std::shared_ptr<const Users> UserFile::current() {
    struct stat st {};
    Version now;
    if (stat(path_.c_str(), &st) == 0)
        now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    std::unique_lock reading(reading_, std::try_to_lock);
    {
        const std::lock_guard guard(lock_);
        if (now == version_ || !reading.owns_lock()) return users_;
    }
    // Read without the lock: other connections go on with the users they
    // have meanwhile.
    Reading fresh = read();
    if (!fresh.error.empty()) {
        std::printf("%s; nobody is let in until it can be read\r\n", fresh.error.c_str());
        std::fflush(stdout);
        fresh.users = std::make_shared<const Users>();
        fresh.version = now;
    }
    const std::lock_guard guard(lock_);
    users_ = fresh.users;
    version_ = fresh.version;
    return users_;
}

}  // namespace auth
