// Which origins may act through the servers, and the --origin lists.
#include "auth/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(Origin, PagesOfTheRequestedHostListedOrAnyAreAllowed) {
    const auth::OriginPolicy none{};
    const auth::OriginPolicy listed{false, {"https://panel.example:8443", "http://10.0.0.9"}};
    const auth::OriginPolicy any{true, {}};
    const struct {
        const char* origin;
        const char* host;
        const auth::OriginPolicy& policy;
        bool allowed;
    } cases[] = {
        {"http://board.local", "board.local:8082", none, true},   // page on port 80, relay on 8082
        {"http://BOARD.local:8080", "board.LOCAL", none, true},   // case and port ignored
        {"https://board.local", "board.local:8082", none, true},  // other scheme
        {"http://[fe80::1]", "[FE80::1]:8082", none, true},       // IPv6 literal
        {"http://localhost", "localhost:8082", none, true},
        {"http://evil.example", "localhost:8082", none, false},  // other host
        {"http://localhost.evil.example", "localhost:8082", none, false},
        {"http://board.local/", "board.local", none, false},  // not an origin
        {"http://user@board.local", "board.local", none, false},
        {"null", "board.local", none, false},         // opaque origin
        {"board.local", "board.local", none, false},  // no scheme
        {"://board.local", "board.local", none, false},
        {"http://board.local", "", none, false},  // no Host to compare with
        {"http://[fe80::1", "[fe80::1", none, false},
        {"https://panel.example:8443", "board.local", listed, true},  // listed, exactly
        {"HTTPS://Panel.Example:8443", "board.local", listed, true},  // without case
        {"https://panel.example", "board.local", listed, false},      // other port than listed
        {"http://panel.example:8443", "board.local", listed, false},  // other scheme than listed
        {"http://10.0.0.9", "board.local", listed, true},
        {"http://evil.example", "board.local", any, true},
        {"null", "board.local", any, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::origin_allowed(c.origin, c.host, c.policy), c.allowed)
            << c.origin << " for Host " << c.host;
    }
}

TEST(Origin, ListsAreOriginsSeparatedByCommas) {
    const struct {
        const char* list;
        bool good;
    } cases[] = {
        {"any", true},
        {"ANY", true},
        {"http://a.example", true},
        {"http://a.example,https://b.example:8443", true},
        {"http://[::1]:8080", true},
        {"", false},
        {"a.example", false},           // no scheme
        {"http://", false},             // no host
        {"http://a.example/", false},   // a path
        {"http://a.example:0", false},  // no port 0
        {"http://a.example:65536", false},
        {"http://a.example:80x", false},
        {"http://a.example,", false},  // an empty entry
        {"http://a.example, http://b.example", false},
        {"any,http://a.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth::parse_origin_list(c.list).has_value(), c.good) << c.list;
    const auto policy = auth::parse_origin_list("HTTP://A.example:8080,https://b.example");
    ASSERT_TRUE(policy);
    EXPECT_FALSE(policy->any);
    EXPECT_EQ(policy->allowed,
              (std::vector<std::string>{"http://a.example:8080", "https://b.example"}));
}

}  // namespace
