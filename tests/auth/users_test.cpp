// The password file, password checks, sessions sealed by the servers' key
// and a user's line, the key's file, and a file read again when it changes.
#include "auth/users.h"
#include "auth/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_cases.h"

namespace {

// The hashes of "opensesame", as `openssl passwd -6/-5` and the C
// library's yescrypt (mkpasswd's default) write them.
constexpr const char* kSha512 = board_test::kAnnsHash;
constexpr const char* kSha256 = board_test::kAnnsOtherHash;
constexpr const char* kYescrypt =
    "$y$j9T$k2XAnEHBqQ1Ct2aMXFKNa/$5LZaTpn05CTWwF4PCa9SW1UaW2nDf/nwmTtYSr1apj1";
// Its $1$ method is not one the parser takes. Every case that uses it expects the line refused,
// and unlike a bare password its refusal must not say the text is not hashed.
constexpr const char* kMd5 = "$1$fixedsal$gh3iZdrPKv4v8WMO1h9Ra.";

// Builds one file line: name, colon, hash, line feed. A role goes in by appending ":watch" to the
// hash, as several cases do.
std::string line(const char* user, const std::string& hash) {
    return std::string(user) + ':' + hash + '\n';
}

// The whole file is refused at its first bad line. bad_line counts from 1, with blank and '#'
// lines included, and a refused file yields no users at all, not even the ones read before the bad
// line. From the cases, only "watch" is taken as a third field, with no blank, other case or
// further field; a '#' after leading blanks is not a comment.
TEST(Users, FileLinesAndTheFirstBadOne) {
    const std::string sha = kSha512;
    const struct {
        std::string text;
        size_t bad_line;  // 0: good
        size_t users;
    } cases[] = {
        {line("ann", sha) + line("bob", kSha256) + line("cy", kYescrypt), 0, 3},
        {"# users\n\n" + line("ann", sha) + "\r\n#x:y\n", 0, 1},
        {"ann:" + sha + "\r\n", 0, 1},  // written on another system
        {"ann:" + sha, 0, 1},           // no final line feed
        {"", 0, 0},
        {line("ann", sha) + "bob\n", 2, 0},                  // no colon
        {line("ann", sha) + line("ann", kSha256), 2, 0},     // listed twice
        {line("", sha), 1, 0},                               // no name
        {line("a b", sha), 1, 0},                            // a blank in the name
        {line("ann", kMd5), 1, 0},                           // a weak method
        {line("ann", "opensesame"), 1, 0},                   // a password, not a hash
        {line("ann", sha.substr(0, sha.size() - 3)), 1, 0},  // cut short
        {line("ann", sha + "x"), 1, 0},                      // longer
        {line("ann", sha.substr(0, 40) + std::string(1, '\0') + sha.substr(41)), 1, 0},
        {line("ann", sha.substr(0, 40) + " " + sha.substr(41)), 1, 0},
        {line("ann", "$6$fixedsalt"), 1, 0},  // a setting, no checksum
        {line("ann", std::string(kSha256).replace(3, 9, "fixed!alt")), 1, 0},
        {"  # not a comment\n", 1, 0},
        {line("ann", sha + ":watch") + line("bob", kSha256), 0, 2},
        {"ann:" + sha + ":watch\r\n", 0, 1},
        {line("ann", sha + ":"), 1, 0},  // an empty third field
        {line("bob", kSha256) + line("ann", sha + ":Watch"), 2, 0},
        {line("ann", sha + ":write"), 1, 0},
        {line("ann", sha + ":watch:"), 1, 0},  // a fourth field
        {line("ann", sha + ":watch:watch"), 1, 0},
        {line("ann", sha + ": watch"), 1, 0},
    };
    for (const auto& c : cases) {
        const auth::UsersParsed parsed = auth::parse_users(c.text);
        EXPECT_EQ(parsed.bad_line, c.bad_line) << c.text;
        EXPECT_EQ(parsed.users.list.size(), c.users) << c.text;
        // why holds the refusal's text, so it must be empty exactly when no line was refused.
        EXPECT_EQ(parsed.why.empty(), c.bad_line == 0) << c.text;
    }
}

// A line without a third field gives a writer, and one ending ":watch" gives a watcher. The stored
// hash must not keep the ":watch" suffix, and bob's password must still match, so a watch-only
// user can still sign in.
TEST(Users, TheThirdFieldMakesAUserWatchOnly) {
    const auth::UsersParsed parsed =
        auth::parse_users(line("ann", kSha512) + line("bob", std::string(kSha256) + ":watch") +
                          line("cy", kYescrypt));
    ASSERT_EQ(parsed.bad_line, 0u) << parsed.why;
    const struct {
        const char* name;
        auth::Role role;
    } cases[] = {
        {"ann", auth::Role::kWrite}, {"bob", auth::Role::kWatch}, {"cy", auth::Role::kWrite}};
    for (const auto& c : cases) {
        const auth::User* const user = parsed.users.find(c.name);
        ASSERT_NE(user, nullptr) << c.name;
        EXPECT_EQ(user->role, c.role) << c.name;
        EXPECT_EQ(user->hash.find(':'), std::string::npos) << c.name;
    }
    EXPECT_TRUE(auth::password_matches(parsed.users.find("bob"), parsed.users, "opensesame"));
}

// Where a user signed in with one line stands in a later reading.
TEST(Users, StandingOfASignedInUserInALaterReading) {
    const std::string sha = kSha512;
    const struct {
        const char* what;
        std::string before;  // ann's line when she signed in
        std::string after;   // the file later
        auth::Standing standing;
    } cases[] = {
        {"unchanged", line("ann", sha), line("bob", kSha256) + line("ann", sha),
         auth::Standing::kSame},
        {"removed", line("ann", sha), line("bob", kSha256), auth::Standing::kGone},
        {"unreadable, so nobody", line("ann", sha), "", auth::Standing::kGone},
        {"new password", line("ann", sha), line("ann", kYescrypt), auth::Standing::kChanged},
        {"made watch-only", line("ann", sha), line("ann", sha + ":watch"),
         auth::Standing::kNowWatch},
        {"watch-only with a new password", line("ann", sha),
         line("ann", kSha256 + std::string(":watch")), auth::Standing::kChanged},
        {"made a writer", line("ann", sha + ":watch"), line("ann", sha), auth::Standing::kChanged},
        {"still watch-only", line("ann", sha + ":watch"), line("ann", sha + ":watch"),
         auth::Standing::kSame},
    };
    // Standing compares ann's LineDigest from the first reading with her line in the second. From
    // the cases: an identical line is kSame wherever it sits, and no ann, including an empty file,
    // is kGone. Only a change from writer to watcher with the same hash is kNowWatch; any new
    // hash, or a watcher made a writer, is kChanged.
    for (const auto& c : cases) {
        const auth::UsersParsed before = auth::parse_users(c.before);
        const auth::UsersParsed after = auth::parse_users(c.after);
        ASSERT_EQ(before.bad_line + after.bad_line, 0u) << c.what;
        // Dereferencing find's result is sound here because every before text lists ann and the
        // assert above stops on any parse failure.
        EXPECT_EQ(after.users.standing("ann", before.users.find("ann")->line), c.standing)
            << c.what;
    }
}

// A password written in the file instead of its hash is the usual mistake:
// its refusal names the command that makes the hash; a hash of a method
// not taken here is not called a password.
TEST(Users, APlainPasswordIsRefusedNamingTheCommandThatHashesIt) {
    const auth::UsersParsed plain = auth::parse_users(line("ann", "opensesame"));
    // The refusal of a bare password must carry the text of the command that makes a SHA-512 crypt
    // hash.
    EXPECT_NE(plain.why.find("openssl passwd -6"), std::string::npos) << plain.why;
    const auth::UsersParsed weak = auth::parse_users(line("ann", kMd5));
    EXPECT_EQ(weak.why.find("not hashed"), std::string::npos) << weak.why;
}

TEST(Users, PasswordsMatchOnlyTheirUsersHash) {
    const auth::UsersParsed parsed =
        auth::parse_users(line("ann", kSha512) + line("bob", kSha256) + line("cy", kYescrypt));
    const auth::Users& users = parsed.users;
    // Each of the three hash methods must accept the exact password and refuse a changed letter
    // case, the empty string and a trailing blank, so the password is compared as given.
    for (const char* name : {"ann", "bob", "cy"}) {
        const auth::User* const user = users.find(name);
        ASSERT_NE(user, nullptr) << name;
        EXPECT_TRUE(auth::password_matches(user, users, "opensesame")) << name;
        EXPECT_FALSE(auth::password_matches(user, users, "opensesamE")) << name;
        EXPECT_FALSE(auth::password_matches(user, users, "")) << name;
        EXPECT_FALSE(auth::password_matches(user, users, "opensesame ")) << name;
    }
    // An unknown user never matches, even with a listed user's password.
    EXPECT_FALSE(auth::password_matches(nullptr, users, "opensesame"));
    // An empty Users set is refused too, so the answer for a null user does not depend on who the
    // file lists.
    EXPECT_FALSE(auth::password_matches(nullptr, auth::Users{}, "opensesame"));
}

// A key for the tests: any 32 bytes do.
auth::SessionKey test_key(unsigned char fill) {
    // Every byte takes the fill value, so test_key(1) and test_key(2) differ in all their bytes;
    // the second stands for a replaced key.
    auth::SessionKey key;
    key.bytes.fill(fill);
    return key;
}

// A value sealed as the first design sealed it, by the user's line alone:
// what anyone who reads a copy of the password file can make.
std::string sealed_by_the_file_alone(const auth::User& user, int64_t end) {
    // The HMAC key is only name and hash, both readable in the password file, so the refusal below
    // requires the real seal to depend on the server's key as well.
    const std::string key = user.name + ':' + user.hash;
    const std::string message = "board session\n" + user.name + '\n' + std::to_string(end);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC-SHA256 over a fixed label, the name and the decimal end, each on its own line.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    std::string hex;
    // Lowercase hex, two digits per byte.
    for (unsigned int i = 0; i < length; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", mac[i]);
        hex += digits;
    }
    // Built in the same dot-separated shape as a made value (name part, decimal end, hex seal), so
    // that it is refused for its seal and not its shape.
    return "YW5u." + std::to_string(end) + '.' + hex;
}

TEST(Session, ValuesHoldForTheirKeyAndUsersLineUntilTheyEnd) {
    const auth::UsersParsed parsed = auth::parse_users(line("ann", kSha512) + line("bob", kSha256));
    const auth::Users& users = parsed.users;
    // session_user answers with a pointer into the Users it is given. The checks compare
    // addresses, so it must return ann's own entry.
    const auth::User& ann = *users.find("ann");
    const auth::SessionKey key = test_key(1);
    // A fixed clock, with end one full session span after it. Accepting end - 1 and refusing end
    // itself (the first refusal below) shows that a value holds only while now is below its end.
    const int64_t now = 2'000'000'000;
    const int64_t end = now + auth::kSessionSeconds;
    const std::string value = auth::make_session(key, ann, end);
    EXPECT_EQ(auth::session_user(value, users, key, now), &ann);
    EXPECT_EQ(auth::session_user(value, users, key, end - 1), &ann);

    const auth::UsersParsed renamed =
        auth::parse_users(line("anne", kSha512) + line("bob", kSha256));
    const auth::UsersParsed new_password = auth::parse_users(line("ann", kYescrypt));
    const auth::UsersParsed watch_only =
        auth::parse_users(line("ann", std::string(kSha512) + ":watch"));
    std::string tampered = value;
    // Changes the seal's last hex digit: a '0' becomes '1' and anything else becomes '0', so the
    // character always differs.
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::string bob_claims = auth::make_session(key, *users.find("bob"), end);
    const auth::SessionKey new_key = test_key(2);
    // Members hold references; the Users and keys they refer to are locals of this test and
    // outlive the table. In the second case now is end - kSessionSeconds - 1, so the value ends
    // kSessionSeconds + 1 after now, more than a session made then could. "no seal" keeps the
    // final dot with nothing after it, and "later end, old seal" keeps ann's name part and seal
    // around end + 1.
    const struct {
        const char* what;
        std::string value;
        const auth::Users& users;
        int64_t now;
        const auth::SessionKey& key;
    } refused[] = {
        {"ended", value, users, end, key},
        {"ends later than a session made now could", value, users, end - auth::kSessionSeconds - 1,
         key},
        {"the user's line changed", value, new_password.users, now, key},
        {"the user became watch-only", value, watch_only.users, now, key},
        {"the user is gone", value, renamed.users, now, key},
        {"a new key", value, users, now, new_key},
        {"sealed with the password file alone", sealed_by_the_file_alone(ann, end), users, now,
         key},
        {"seal altered", tampered, users, now, key},
        {"another user's seal", "YW5u" + bob_claims.substr(bob_claims.find('.')), users, now, key},
        {"later end, old seal",
         value.substr(0, value.find('.')) + "." + std::to_string(end + 1) +
             value.substr(value.rfind('.')),
         users, now, key},
        {"no seal", value.substr(0, value.rfind('.') + 1), users, now, key},
        {"empty", "", users, now, key},
        {"one part", "YW5u", users, now, key},
        {"name not base64", "YW5" + value.substr(value.find('.')), users, now, key},
        {"end not a number", "YW5u.x." + value.substr(value.rfind('.') + 1), users, now, key},
    };
    for (const auto& c : refused)
        EXPECT_EQ(auth::session_user(c.value, c.users, c.key, c.now), nullptr) << c.what;
}

TEST(Session, CookieLineCarriesItsAttributes) {
    const auth::UsersParsed parsed = auth::parse_users(line("ann", kSha512));
    const auth::SessionKey key = test_key(1);
    // The end passed is 1000, yet the expected Max-Age stays 43200 seconds (twelve hours), so the
    // attribute is not worked out from the end argument.
    const std::string plain = auth::session_cookie_line(key, parsed.users.list[0], 1000, false);
    EXPECT_TRUE(plain.starts_with("Set-Cookie: board_session=")) << plain;
    EXPECT_NE(plain.find("; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << plain;
    // With the last argument true, Secure must come last, right before the CR LF; without it the
    // line ends after SameSite=Strict.
    EXPECT_NE(auth::session_cookie_line(key, parsed.users.list[0], 1000, true).find("; Secure\r\n"),
              std::string::npos);
}

TEST(SessionKey, BesideThePasswordFile) {
    const struct {
        const char* password_file;
        const char* key_file;
    } cases[] = {
        {"/etc/board-software/users", "/etc/board-software/session.key"},
        {"/users", "/session.key"},
        {"users", "session.key"},
        {"./conf/users", "./conf/session.key"},
    };
    // The key file takes the password file's folder and the name session.key. A bare name with no
    // folder gives a bare session.key, and a leading "./" or "/" is kept.
    for (const auto& c : cases)
        EXPECT_EQ(auth::default_session_key_path(c.password_file), c.key_file) << c.password_file;
}

// A password file in a fresh folder of its own.
class UserFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the array must be writable, and dir_ takes the
        // folder's real name from it.
        char pattern[] = "/tmp/users-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/users";
    }
    // Removes the folder together with the password file and any key files the test made there.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Replaces the file, as an editor that writes a new one does.
    void write(const std::string& text, mode_t mode = 0600) {
        // The text is written under another name, given its mode, then renamed over the old file,
        // so the path gets a new file each time. The mode is set before the rename so the file
        // never appears under the path with another one; the default 0600 is the mode that draws
        // no warning.
        const std::string fresh = path_ + ".new";
        std::ofstream(fresh) << text;
        chmod(fresh.c_str(), mode);
        rename(fresh.c_str(), path_.c_str());
    }
    std::string dir_;
    std::string path_;
};

TEST_F(UserFileTest, ChangesCountFromTheNextLookOn) {
    write(line("ann", kSha512));
    auth::UserFile file(path_);
    EXPECT_EQ(file.start_error(), "");
    EXPECT_EQ(file.start_warning(), "");
    EXPECT_NE(file.current()->find("ann"), nullptr);
    // Reading the generation twice with no change in between must give the same number, so a look
    // at an unchanged file does not count as a change.
    const uint64_t first = file.generation();
    EXPECT_EQ(file.generation(), first) << "the same file, the same generation";
    const auth::LineDigest anns = file.current()->find("ann")->line;
    EXPECT_EQ(file.still_valid("ann", anns), auth::Standing::kSame);

    // Only the role changes while the hash stays the same, so ann's standing becomes kNowWatch
    // rather than kChanged.
    write(line("ann", std::string(kSha512) + ":watch"));
    EXPECT_GT(file.generation(), first);
    EXPECT_EQ(file.still_valid("ann", anns), auth::Standing::kNowWatch);

    write(line("bob", kSha256));
    EXPECT_EQ(file.current()->find("ann"), nullptr);
    EXPECT_NE(file.current()->find("bob"), nullptr);
    EXPECT_EQ(file.still_valid("ann", anns), auth::Standing::kGone);

    // In place, same size, same second: still seen.
    {
        // A stream opened for input and output does not truncate, so this overwrites the first
        // byte in place. bob becomes rob with the same size and path, and most likely the same
        // second, and the change must still be seen.
        std::string text = line("bob", kSha256);
        text[0] = 'r';
        std::fstream(path_, std::ios::in | std::ios::out) << text;
    }
    EXPECT_NE(file.current()->find("rob"), nullptr);

    const uint64_t before_break = file.generation();
    // A broken file replaces the users with nobody rather than keeping the last good list, and it
    // still advances the generation.
    write("bob\n");  // broken: nobody is let in
    EXPECT_TRUE(file.current()->list.empty());
    EXPECT_GT(file.generation(), before_break) << "a watcher learns that nobody is left";
    // A removed file also leaves nobody, and writing the file again brings ann back within the
    // same UserFile.
    unlink(path_.c_str());
    EXPECT_TRUE(file.current()->list.empty());
    write(line("ann", kSha512));
    EXPECT_NE(file.current()->find("ann"), nullptr);
}

TEST_F(UserFileTest, StartUpNamesTheFileTheLineAndOthersReading) {
    write(line("ann", kSha512) + "# ok\nbob:$1$x$y\n");
    EXPECT_EQ(auth::UserFile(path_).start_error().find(path_ + ": line 3: "),
              std::string("Can't use the password file ").size());

    write(line("ann", kSha512) + line("bob", std::string(kSha256) + ":admin"));
    const std::string third = auth::UserFile(path_).start_error();
    EXPECT_NE(third.find(path_ + ": line 2: "), std::string::npos) << third;
    EXPECT_NE(third.find("watch"), std::string::npos) << third;

    EXPECT_NE(auth::UserFile(dir_ + "/missing").start_error().find(dir_ + "/missing: No such file"),
              std::string::npos);

    // Mode 0644 lets others read the file. It still starts, but with a warning that names the
    // path.
    write(line("ann", kSha512), 0644);
    const auth::UserFile readable(path_);
    EXPECT_EQ(readable.start_error(), "");
    EXPECT_NE(readable.start_warning().find(path_), std::string::npos) << readable.start_warning();

    // A file that lists nobody starts, with the warning that nobody can
    // sign in; one user is enough to say nothing.
    const std::string nobody =
        "Warning: the password file " + path_ + " lists no user: nobody can sign in";
    for (const char* text : {"", "# users\n\n# none yet\n"}) {
        write(text);
        const auth::UserFile empty(path_);
        EXPECT_EQ(empty.start_error(), "") << text;
        // find returning 0 means the warning starts with that exact text, both for an empty file
        // and for one holding only comments and blank lines.
        EXPECT_EQ(empty.start_warning().find(nobody), 0u) << empty.start_warning();
    }
    write("# users\n" + line("ann", kSha512));
    EXPECT_EQ(auth::UserFile(path_).start_warning(), "");
}

TEST_F(UserFileTest, TheSessionKeyIsMadeOnceAndReadAfter) {
    // The key path lies in the fixture's fresh folder, so the first load finds no key and has to
    // make one.
    const std::string path = auth::default_session_key_path(path_);
    const auto made = auth::load_or_create_session_key(path);
    ASSERT_TRUE(made.ok()) << made.failure().words;
    EXPECT_EQ(made->warning, "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The key file is readable only by its owner and holds exactly kSessionKeyBytes bytes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(auth::kSessionKeyBytes));

    const auto again = auth::load_or_create_session_key(path);
    ASSERT_TRUE(again.ok()) << again.failure().words;
    EXPECT_TRUE(made->bytes == again->bytes) << "the same key";
    // The password file is never written in this test, so the folder's first entry must be the key
    // itself, with no temporary file left in its place.
    EXPECT_EQ(std::filesystem::directory_iterator(dir_)->path(), path) << "nothing left beside it";

    unlink(path.c_str());
    // With the file removed, the next load makes a new key, which must differ from the first.
    const auto fresh = auth::load_or_create_session_key(path);
    ASSERT_TRUE(fresh.ok()) << fresh.failure().words;
    EXPECT_FALSE(made->bytes == fresh->bytes) << "a new file, a new key";

    // A key open to others is still loaded, with a warning that names its path.
    chmod(path.c_str(), 0644);
    const auto readable = auth::load_or_create_session_key(path);
    ASSERT_TRUE(readable.ok()) << readable.failure().words;
    EXPECT_NE(readable->warning.find(path), std::string::npos) << readable->warning;
}

TEST_F(UserFileTest, AKeyFileThatCannotBeUsedIsNamed) {
    const struct {
        const char* what;
        std::string path;
        std::string text;  // written there first, unless empty
        const char* reason;
    } cases[] = {
        {"short", dir_ + "/short.key", std::string(31, 'k'), "32 bytes"},
        {"long", dir_ + "/long.key", std::string(33, 'k'), "32 bytes"},
        {"a folder that is not there", dir_ + "/none/session.key", "", "No such file"},
    };
    for (const auto& c : cases) {
        // Text is written only when it is not empty. In the missing-folder case nothing is on
        // disk, and the load must try to create the file there. Keys of 31 and 33 bytes are both
        // refused, and each refusal names the path and the reason.
        if (!c.text.empty()) std::ofstream(c.path) << c.text;
        const auto key = auth::load_or_create_session_key(c.path);
        ASSERT_FALSE(key.ok()) << c.what;
        EXPECT_NE(key.failure().words.find(c.path), std::string::npos) << key.failure().words;
        EXPECT_NE(key.failure().words.find(c.reason), std::string::npos) << key.failure().words;
    }
}

// Programs starting at once end with one key: whoever makes the file
// first, the others read it, never a half-written one.
TEST_F(UserFileTest, ProgramsStartingAtOnceShareOneKey) {
    constexpr int kPrograms = 6;
    const std::string path = auth::default_session_key_path(path_);
    // go is the starting signal: every child blocks reading it until no write end is left open,
    // and then all of them see end of file together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int pipes[kPrograms][2];
    std::vector<pid_t> children;
    for (auto& p : pipes) {
        ASSERT_EQ(pipe(p), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child closes its inherited copy of the write end; otherwise that open copy
            // would keep its own read from ever seeing end of file.
            close(go[1]);
            char none = 0;
            (void)!read(go[0], &none, 1);  // the end of the pipe: all start at once
            const auto key = auth::load_or_create_session_key(path);
            // The child sends its key's bytes back through its own pipe and exits 0 only if all
            // were written. _exit skips the exit handlers and stdio flushing inherited from the
            // test process.
            const bool sent = key.ok() && ::write(p[1], key->bytes.data(), key->bytes.size()) ==
                                              static_cast<ssize_t>(key->bytes.size());
            _exit(sent ? 0 : 1);
        }
        // The parent closes each write end right after the fork, so later children don't inherit
        // it.
        close(p[1]);
        children.push_back(pid);
    }
    // Closing the parent's write end, after all forks, is what releases the children at once.
    close(go[1]);
    close(go[0]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
    // This is loaded after every child has exited, so it is the key the file ended with, and each
    // child's bytes must equal it.
    const auto key = auth::load_or_create_session_key(path);
    ASSERT_TRUE(key.ok()) << key.failure().words;
    for (auto& p : pipes) {
        auth::SessionKey theirs;
        EXPECT_EQ(read(p[0], theirs.bytes.data(), theirs.bytes.size()),
                  static_cast<ssize_t>(theirs.bytes.size()));
        EXPECT_TRUE(theirs.bytes == key->bytes) << "every program has the key of the file";
        close(p[0]);
    }
}

}  // namespace
