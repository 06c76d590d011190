// The password file, password checks, sessions sealed by a user's line,
// and a file read again when it changes.
#include "auth/users.h"
#include "auth/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "server_cases.h"

namespace {

// The hashes of "opensesame", as `openssl passwd -6/-5` and the C
// library's yescrypt (mkpasswd's default) write them.
constexpr const char* kSha512 = board_test::kAnnsHash;
constexpr const char* kSha256 = board_test::kAnnsOtherHash;
constexpr const char* kYescrypt =
    "$y$j9T$k2XAnEHBqQ1Ct2aMXFKNa/$5LZaTpn05CTWwF4PCa9SW1UaW2nDf/nwmTtYSr1apj1";
constexpr const char* kMd5 = "$1$fixedsal$gh3iZdrPKv4v8WMO1h9Ra.";

std::string line(const char* user, const std::string& hash) {
    return std::string(user) + ':' + hash + '\n';
}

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
        {line("ann", "$6$fixedsalt"), 1, 0},                 // a setting, no checksum
        {line("ann", std::string(kSha256).replace(3, 9, "fixed!alt")), 1, 0},
        {"  # not a comment\n", 1, 0},
    };
    for (const auto& c : cases) {
        const auth::UsersParsed parsed = auth::parse_users(c.text);
        EXPECT_EQ(parsed.bad_line, c.bad_line) << c.text;
        EXPECT_EQ(parsed.users.list.size(), c.users) << c.text;
        EXPECT_EQ(parsed.why.empty(), c.bad_line == 0) << c.text;
    }
}

// A password written in the file instead of its hash is the usual mistake:
// its refusal names the command that makes the hash; a hash of a method
// not taken here is not called a password.
TEST(Users, APlainPasswordIsRefusedNamingTheCommandThatHashesIt) {
    const auth::UsersParsed plain = auth::parse_users(line("ann", "opensesame"));
    EXPECT_NE(plain.why.find("openssl passwd -6"), std::string::npos) << plain.why;
    const auth::UsersParsed weak = auth::parse_users(line("ann", kMd5));
    EXPECT_EQ(weak.why.find("not hashed"), std::string::npos) << weak.why;
}

TEST(Users, PasswordsMatchOnlyTheirUsersHash) {
    const auth::UsersParsed parsed =
        auth::parse_users(line("ann", kSha512) + line("bob", kSha256) + line("cy", kYescrypt));
    const auth::Users& users = parsed.users;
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
    EXPECT_FALSE(auth::password_matches(nullptr, auth::Users{}, "opensesame"));
}

TEST(Session, ValuesHoldForTheirUsersLineUntilTheyEnd) {
    const auth::UsersParsed parsed = auth::parse_users(line("ann", kSha512) + line("bob", kSha256));
    const auth::Users& users = parsed.users;
    const auth::User& ann = *users.find("ann");
    const int64_t now = 2'000'000'000;
    const int64_t end = now + auth::kSessionSeconds;
    const std::string value = auth::make_session(ann, end);
    EXPECT_EQ(auth::session_user(value, users, now), &ann);
    EXPECT_EQ(auth::session_user(value, users, end - 1), &ann);

    const auth::UsersParsed renamed =
        auth::parse_users(line("anne", kSha512) + line("bob", kSha256));
    const auth::UsersParsed new_password = auth::parse_users(line("ann", kYescrypt));
    std::string tampered = value;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::string bob_claims = auth::make_session(*users.find("bob"), end);
    const struct {
        const char* what;
        std::string value;
        const auth::Users& users;
        int64_t now;
    } refused[] = {
        {"ended", value, users, end},
        {"ends later than a session made now could", value, users, end - auth::kSessionSeconds - 1},
        {"the user's line changed", value, new_password.users, now},
        {"the user is gone", value, renamed.users, now},
        {"seal altered", tampered, users, now},
        {"another user's seal", "YW5u" + bob_claims.substr(bob_claims.find('.')), users, now},
        {"later end, old seal",
         value.substr(0, value.find('.')) + "." + std::to_string(end + 1) +
             value.substr(value.rfind('.')),
         users, now},
        {"no seal", value.substr(0, value.rfind('.') + 1), users, now},
        {"empty", "", users, now},
        {"one part", "YW5u", users, now},
        {"name not base64", "YW5" + value.substr(value.find('.')), users, now},
        {"end not a number", "YW5u.x." + value.substr(value.rfind('.') + 1), users, now},
    };
    for (const auto& c : refused)
        EXPECT_EQ(auth::session_user(c.value, c.users, c.now), nullptr) << c.what;
}

TEST(Session, CookieLineCarriesItsAttributes) {
    const auth::UsersParsed parsed = auth::parse_users(line("ann", kSha512));
    const std::string plain = auth::session_cookie_line(parsed.users.list[0], 1000, false);
    EXPECT_TRUE(plain.starts_with("Set-Cookie: board_session=")) << plain;
    EXPECT_NE(plain.find("; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << plain;
    EXPECT_NE(auth::session_cookie_line(parsed.users.list[0], 1000, true).find("; Secure\r\n"),
              std::string::npos);
}

// A password file in a fresh folder of its own.
class UserFileTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/users-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/users";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Replaces the file, as an editor that writes a new one does.
    void write(const std::string& text, mode_t mode = 0600) {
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

    write(line("bob", kSha256));
    EXPECT_EQ(file.current()->find("ann"), nullptr);
    EXPECT_NE(file.current()->find("bob"), nullptr);

    // In place, same size, same second: still seen.
    {
        std::string text = line("bob", kSha256);
        text[0] = 'r';
        std::fstream(path_, std::ios::in | std::ios::out) << text;
    }
    EXPECT_NE(file.current()->find("rob"), nullptr);

    write("bob\n");  // broken: nobody is let in
    EXPECT_TRUE(file.current()->list.empty());
    unlink(path_.c_str());
    EXPECT_TRUE(file.current()->list.empty());
    write(line("ann", kSha512));
    EXPECT_NE(file.current()->find("ann"), nullptr);
}

TEST_F(UserFileTest, StartUpNamesTheFileTheLineAndOthersReading) {
    write(line("ann", kSha512) + "# ok\nbob:$1$x$y\n");
    EXPECT_EQ(auth::UserFile(path_).start_error().find(path_ + ": line 3: "),
              std::string("Can't use the password file ").size());

    EXPECT_NE(auth::UserFile(dir_ + "/missing").start_error().find(dir_ + "/missing: No such file"),
              std::string::npos);

    write(line("ann", kSha512), 0644);
    const auth::UserFile readable(path_);
    EXPECT_EQ(readable.start_error(), "");
    EXPECT_NE(readable.start_warning().find(path_), std::string::npos) << readable.start_warning();
}

}  // namespace
