#include "auth/users.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "auth/secret_file.h"
#include "base/console.h"

namespace auth {

namespace {

// The methods taken: yescrypt (mkpasswd's default), SHA-512 and SHA-256
// crypt (`openssl passwd -6` / `-5`). Older ones (MD5, DES) are too weak to
// guard a device.
constexpr std::array<std::string_view, 3> kMethods = {"$y$", "$6$", "$5$"};

// A setting hashed with when the file lists nobody: no password matches
// then, but the work is done all the same.
constexpr const char* kStandInSetting = "$6$nobody.listed";

// The third field of a watch-only user's line.
constexpr std::string_view kWatchField = "watch";

bool blank_or_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

bool well_formed_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxUserName &&
           std::ranges::none_of(name, blank_or_control);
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
    // The library reads a hash up to its first NUL: what follows would never
    // match, so the line is malformed rather than a user who cannot sign in.
    if (std::ranges::any_of(hash, blank_or_control)) return "the hash is malformed";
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

// What sets a hash's cost: the method and, where it has them, its rounds
// ("$6$rounds=N$") or parameters ("$y$j9T$"). The salt does not count.
std::string_view cost_setting(std::string_view hash) {
    const size_t method_end = hash.find('$', 1) + 1;
    const size_t field_end = hash.find('$', method_end);
    const std::string_view field = hash.substr(method_end, field_end - method_end);
    const bool counts = hash.starts_with("$y$") || field.starts_with("rounds=");
    return hash.substr(0, counts ? field_end : method_end);
}

// The role that what follows a line's hash gives: nothing, or ":watch".
std::optional<Role> role_of(std::string_view rest) {
    if (rest.empty()) return Role::kWrite;
    if (rest.substr(1) == kWatchField) return Role::kWatch;
    return std::nullopt;
}

}  // namespace

LineDigest line_digest(std::string_view name, std::string_view hash, Role role) {
    const std::string line = std::string(name) + ':' + std::string(hash) +
                             (role == Role::kWatch ? ':' + std::string(kWatchField) : "");
    LineDigest digest{};
    EVP_Digest(line.data(), line.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

const User* Users::find(std::string_view name) const {
    const auto found = std::ranges::find(list, name, &User::name);
    return found == list.end() ? nullptr : &*found;
}

Standing Users::standing(std::string_view name, const LineDigest& line) const {
    const User* const user = find(name);
    if (user == nullptr) return Standing::kGone;
    if (CRYPTO_memcmp(user->line.data(), line.data(), line.size()) == 0) return Standing::kSame;
    // Watch-only now, and nothing else changed: the line signed in with was
    // this one without its third field.
    const LineDigest writer = line_digest(user->name, user->hash, Role::kWrite);
    const bool demoted =
        user->role == Role::kWatch && CRYPTO_memcmp(writer.data(), line.data(), line.size()) == 0;
    return demoted ? Standing::kNowWatch : Standing::kChanged;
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
        // A crypt hash holds no colon: one after it starts the third field.
        const size_t hash_end = std::min(line.find(':', colon + 1), line.size());
        const std::optional<Role> role = role_of(line.substr(hash_end));
        if (!role) return fail("a third field may only be watch (user:hash:watch)");
        User user{std::string(line.substr(0, colon)),
                  std::string(line.substr(colon + 1, hash_end - colon - 1)), *role};
        if (!well_formed_name(user.name))
            return fail("the user name is empty, longer than 64 characters, or holds a blank");
        if (parsed.users.find(user.name) != nullptr) return fail("the user is listed twice");
        if (const std::string_view fault = hash_fault(user.hash); !fault.empty())
            return fail(fault);
        user.line = line_digest(user.name, user.hash, user.role);
        parsed.users.list.push_back(std::move(user));
    }
    return parsed;
}

void time_hashes(Users& users) {
    std::map<std::string_view, std::chrono::nanoseconds> costs;
    users.slowest = 0;
    users.slowest_cost = {};
    for (size_t i = 0; i < users.list.size(); ++i) {
        const std::string& hash = users.list[i].hash;
        const auto [cost, fresh] = costs.try_emplace(cost_setting(hash));
        if (!fresh) continue;
        const auto started = std::chrono::steady_clock::now();
        Crypted out;
        crypt_into(out, std::string(), hash.c_str());
        cost->second = std::chrono::steady_clock::now() - started;
        if (cost->second <= users.slowest_cost) continue;
        users.slowest = i;
        users.slowest_cost = cost->second;
    }
}

bool password_matches(const User* user, const Users& users, const std::string& password) {
    // An unknown user is checked against the slowest user's hash, of the
    // same method and cost, and fails whatever the outcome.
    const std::string_view hash = user != nullptr ? std::string_view(user->hash)
                                  : users.list.empty()
                                      ? std::string_view(kStandInSetting)
                                      : std::string_view(users.list[users.slowest].hash);
    Crypted out;
    crypt_into(out, password, hash.data());  // each choice is a NUL-terminated text
    const bool same = out.text != nullptr && std::strlen(out.text) == hash.size() &&
                      CRYPTO_memcmp(out.text, hash.data(), hash.size()) == 0;
    return same && user != nullptr;
}

Users UserFile::nobody() const {
    Users none;
    none.generation = readings_;
    return none;
}

bool UserFile::Version::operator==(const Version& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

UserFile::UserFile(std::string path) : path_(std::move(path)) {
    Reading first = read(++readings_);
    start_error_ = std::move(first.error);
    if (first.others_may_read)
        start_warning_ = "Warning: other users can read the password file " + path_ +
                         "; make it readable by the services only (chmod o-rwx)";
    if (first.users != nullptr && first.users->list.empty()) {
        // Not an error: a board installed with the empty file starts, and a
        // user added later may sign in without a restart.
        if (!start_warning_.empty()) start_warning_ += "\r\n";
        start_warning_ += "Warning: the password file " + path_ +
                          " lists no user: nobody can sign in until a line user:hash is added "
                          "(openssl passwd -6 makes the hash)";
    }
    users_ = first.users != nullptr ? first.users : std::make_shared<const Users>(nobody());
    version_ = first.version;
}

UserFile::Reading UserFile::read(uint64_t generation) const {
    Reading r;
    const auto fail = [&](std::string why) {
        r.error = "Can't use the password file " + path_ + ": " + why;
        return std::move(r);
    };
    base::Result<SecretFile> file = read_secret_file(path_.c_str());
    if (!file) return fail(file.failure().words);
    const struct stat& st = file->status;
    r.version = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    r.others_may_read = file->others_may_read();
    UsersParsed parsed = parse_users(file->text);
    OPENSSL_cleanse(file->text.data(), file->text.size());
    if (parsed.bad_line != 0)
        return fail("line " + std::to_string(parsed.bad_line) + ": " + std::string(parsed.why));
    parsed.users.generation = generation;
    time_hashes(parsed.users);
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
    Reading fresh = read(++readings_);
    if (!fresh.error.empty()) {
        base::console::linef("%s; nobody is let in until it can be read", fresh.error.c_str());
        fresh.users = std::make_shared<const Users>(nobody());
        fresh.version = now;
    }
    const std::lock_guard guard(lock_);
    users_ = fresh.users;
    version_ = fresh.version;
    return users_;
}

}  // namespace auth
