// The password file both servers share (`--auth FILE`): lines "user:hash",
// the hash in the C library's crypt form, as `openssl passwd -6` and
// `mkpasswd` write it. Blank lines and lines starting with '#' are ignored.
#pragma once

#include <sys/types.h>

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

struct User {
    std::string name;
    std::string hash;  // as the file holds it: method, salt and checksum
};

// The users of one reading of the file.
struct Users {
    std::vector<User> list;

    // The user of that name, or null.
    const User* find(std::string_view name) const;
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

// True when `password` is the password of `user`. Takes as long for an
// unknown user (null) as for a known one, so that the time does not tell
// which names exist, and compares the hashes in constant time.
bool password_matches(const User* user, const Users& users, const std::string& password);

// The file, read again whenever it changes, so that an added or removed
// user counts from the next connection on without a restart.
class UserFile {
public:
    // Reads the file once. On failure `start_error` says why, naming the
    // file and the line, and the program should stop; a file that others
    // may read sets `start_warning`.
    explicit UserFile(std::string path);

    const std::string& start_error() const { return start_error_; }
    const std::string& start_warning() const { return start_warning_; }

    // The users as the file holds them now (while another thread reads a
    // changed file, as it held them before). When the file changed and can
    // no longer be read, nobody is let in until it can (a console line says
    // why): a file half-edited must not let in someone it no longer lists.
    std::shared_ptr<const Users> current();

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
    Reading read() const;

    std::string path_;
    std::string start_error_;
    std::string start_warning_;
    std::mutex lock_;  // guards users_ and version_; held only to swap them
    // Held by the one thread that reads a changed file; the others go on
    // with the users they have meanwhile rather than each read it again.
    std::mutex reading_;
    std::shared_ptr<const Users> users_;
    Version version_;
};

}  // namespace auth
