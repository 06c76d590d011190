// The credentials a request carries: Basic header values, and cookies.
#include "auth/credentials.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::string_view_literals;

TEST(Credentials, BasicHeaderValues) {
    const struct {
        std::string_view value;
        std::optional<std::pair<std::string_view, std::string_view>> credentials;
    } cases[] = {
        {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", std::pair{"aladdin"sv, "opensesame"sv}},
        {"basic YWxhZGRpbjpvcGVuc2VzYW1l", std::pair{"aladdin"sv, "opensesame"sv}},
        {"BASIC   YWxhZGRpbjpvcGVuc2VzYW1l  ", std::pair{"aladdin"sv, "opensesame"sv}},
        {"Basic YTpiOmM=", std::pair{"a"sv, "b:c"sv}},  // the first colon ends the name
        {"Basic YTo=", std::pair{"a"sv, ""sv}},         // an empty password is a password
        {"Basic w6TDtjpwYXNz", std::pair{"\xc3\xa4\xc3\xb6"sv, "pass"sv}},  // UTF-8 name
        {"Basic OnBhc3M=", std::nullopt},                                   // no name
        {"Basic YWxhZGRpbg==", std::nullopt},                               // no colon
        {"Basic YTpiAA==", std::nullopt},                                   // a NUL in the password
        {"Basic YQpiOmM=", std::nullopt},                 // a line feed in the name
        {"Basic YWxhZGRpbjpvcGVuc2VzYW1", std::nullopt},  // not base64
        {"Basic", std::nullopt},
        {"Basic ", std::nullopt},
        {"Bearer YWxhZGRpbjpvcGVuc2VzYW1l", std::nullopt},  // another scheme
        {"BasicYWxhZGRpbjpvcGVuc2VzYW1l", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = auth::parse_basic(c.value);
        ASSERT_EQ(got.has_value(), c.credentials.has_value()) << c.value;
        if (!got) continue;
        EXPECT_EQ(got->user, c.credentials->first) << c.value;
        EXPECT_EQ(got->password, c.credentials->second) << c.value;
    }
}

TEST(Credentials, CookieValues) {
    const struct {
        std::string_view header;
        std::optional<std::string_view> value;
    } cases[] = {
        {"board_session=abc", "abc"sv},
        {"theme=dark; board_session=a.b.c; x=1", "a.b.c"sv},
        {"theme=dark;board_session=abc", "abc"sv},
        {"board_session=", ""sv},
        {"my_board_session=abc", std::nullopt},  // a name that only ends alike
        {"board_session_old=abc", std::nullopt},
        {"theme=dark", std::nullopt},
        {"board_session", std::nullopt},
        {"", std::nullopt},
        {";;; board_session=x=y", "x=y"sv},  // '=' belongs to the value
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth::cookie_value(c.header, "board_session"), c.value) << c.header;
}

}  // namespace
