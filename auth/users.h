// The password file both servers share (`--auth FILE`): lines "user:hash",
// the hash in the C library's crypt form, as `openssl passwd -6` and
// `mkpasswd` write it, or "user:hash:watch" for a user who may watch but
// never write. Blank lines and lines starting with '#' are ignored.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// The longest user name taken: a person's login name fits many times over,
// and the session cookie that carries it stays well within a header line.
inline constexpr size_t kMaxUserName = 64;

// What a user may do once signed in: write where the program lets anyone
// write (a line of two fields), or only watch (a third field "watch").
enum class Role : uint8_t { kWrite, kWatch };

// A user's line as one value (SHA-256 of its fields): a session, or a
// connection signed in, holds only while its user's line is the same.
using LineDigest = std::array<unsigned char, 32>;

LineDigest line_digest(std::string_view name, std::string_view hash, Role role);

struct User {
    std::string name;
    std::string hash;  // as the file holds it: method, salt and checksum
    Role role = Role::kWrite;
    LineDigest line{};  // line_digest of the fields above
};

// Where a signed-in user stands in a later reading of the file.
enum class Standing : uint8_t {
    kSame,      // the same line: carry on
    kGone,      // no longer listed (or the file cannot be read)
    kChanged,   // another password or name, or made a writer: sign in again
    kNowWatch,  // the same line but made watch-only: may no longer write
};

// The users of one reading of the file.
struct Users {
    std::vector<User> list;
    // Which reading of the file this is: a new number for every reading
    // that replaced the users, so that a watcher compares one number.
    uint64_t generation = 0;
    // The user whose hash took longest when the file was read, and how long
    // (zero until time_hashes measured them): every refused sign-in takes
    // that long, so that its time does not tell which names exist.
    size_t slowest = 0;
    std::chrono::nanoseconds slowest_cost{0};

    // The user of that name, or null.
    const User* find(std::string_view name) const;

    // Where the user signed in as `name` with line `line` stands now.
    Standing standing(std::string_view name, const LineDigest& line) const;
};

// A reading of the file's text: the users, or the first line (from 1) that
// is not of the form, and what is wrong with it.
struct UsersParsed {
    Users users;
    size_t bad_line = 0;  // 0 when every line is good
    std::string_view why;
};

// Reads the file's text. A hash is taken only in a form of a method listed
// here that this C library computes, and only when the library reads the
// whole of it back (a cut or altered hash is a bad line, not a user who
// can never sign in).
UsersParsed parse_users(std::string_view text);

// Hashes once with each cost setting in `users` (method, and rounds or
// parameters) and notes the slowest. A few hashes per reading of the file:
// users of the same setting cost the same.
void time_hashes(Users& users);

// True when `password` is the password of `user`. An unknown user (null) is
// hashed with the slowest user's setting, and the hashes are compared in
// constant time; the caller waits out the rest of `slowest_cost` after a
// refusal (see auth::admit), as a faster method's refusal would tell that
// its name exists.
bool password_matches(const User* user, const Users& users, const std::string& password);

// The file, read again whenever it changes, so that an added or removed
// user counts from the next connection on without a restart.
class UserFile {
public:
    // Reads the file once. On failure `start_error` says why, naming the
    // file and the line, and the program should stop; a file that others
    // may read, and one that lists no user (nobody can sign in), set
    // `start_warning` (a line each), which both programs print at start-up
    // and which stops neither.
    explicit UserFile(std::string path);

    const std::string& path() const { return path_; }
    const std::string& start_error() const { return start_error_; }
    const std::string& start_warning() const { return start_warning_; }

    // The users as the file holds them now (while another thread reads a
    // changed file, as it held them before). When the file changed and can
    // no longer be read, nobody is let in until it can (a console line says
    // why): a file half-edited must not let in someone it no longer lists.
    std::shared_ptr<const Users> current();

    // The generation of the users as the file holds them now: one stat when
    // the file did not change, so a thread may ask every second.
    uint64_t generation() { return current()->generation; }

    // Where a user signed in with line `line` stands in the file as it is
    // now.
    Standing still_valid(std::string_view name, const LineDigest& line) {
        return current()->standing(name, line);
    }

private:
    // What tells one version of the file from another.
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        timespec changed{};
        bool operator==(const Version& o) const;
    };
    struct Reading {
        std::shared_ptr<const Users> users;
        Version version;
        std::string error;  // empty when the file was read
        bool others_may_read = false;
    };
    Reading read(uint64_t generation) const;
    // The users of a file that cannot be read, of the latest generation.
    Users nobody() const;

    std::string path_;
    std::string start_error_;
    std::string start_warning_;
    std::mutex lock_;  // guards users_ and version_; held only to swap them
    // Held by the one thread that reads a changed file; the others go on
    // with the users they have meanwhile rather than each read it again.
    std::mutex reading_;
    std::shared_ptr<const Users> users_;
    Version version_;
    uint64_t readings_ = 0;  // under reading_: the generation of the last reading
};

}  // namespace auth
