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

// A script request from a page of another site: the browser's own word,
// an Origin of another place, and without the browser's word the Referer.
TEST(Origin, CrossSiteRequestsAreToldByTheBrowserOrTheirPage) {
    using enum auth::CrossSite;
    const struct {
        const char* fetch_site;
        const char* origin;
        const char* referer;
        const char* host;
        auth::CrossSite why;
    } cases[] = {
        {"", "", "", "board.local", kNo},  // a program, or a typed address of an old browser
        {"", "", "", "", kNo},
        {"cross-site", "", "", "board.local", kFetchSite},
        {"Cross-Site", "", "", "board.local", kFetchSite},
        // The browser's word decides over the Referer; an Origin of another
        // place is refused whatever the browser says, as it always was (a
        // sibling name of the same site may be another party's).
        {"cross-site", "http://board.local", "http://board.local/", "board.local", kFetchSite},
        {"same-origin", "http://evil.example", "", "board.local", kOrigin},
        {"same-site", "http://other.board.local", "", "board.local", kOrigin},
        {"same-site", "", "http://other.board.local/", "board.local", kNo},
        {"none", "", "", "board.local", kNo},
        // A value no browser sends says nothing.
        {"cross-site-ish", "http://evil.example", "", "board.local", kOrigin},
        {"nonsense", "", "", "board.local", kNo},
        // Without the browser's word, the page's origin against Host.
        {"", "http://board.local", "", "board.local", kNo},
        {"", "http://BOARD.local", "", "Board.Local", kNo},
        {"", "http://board.local:80", "", "board.local", kNo},  // the usual port, said or not
        {"", "http://board.local", "", "board.local:80", kNo},
        {"", "https://board.local", "", "board.local:443", kNo},
        {"", "http://localhost:8080", "", "localhost:8080", kNo},  // through a tunnel
        {"", "http://[fe80::1]:8080", "", "[FE80::1]:8080", kNo},
        {"", "http://evil.example", "", "board.local", kOrigin},
        {"", "http://board.local.evil.example", "", "board.local", kOrigin},
        {"", "http://board.local:8000", "", "board.local", kOrigin},  // another port, another page
        {"", "https://board.local", "", "board.local", kNo},          // the usual port of either
        {"", "https://board.local", "", "board.local:80", kOrigin},
        {"", "http://board.local", "", "board.local:8080", kOrigin},
        {"", "null", "", "board.local", kOrigin},  // a sandboxed or local page
        {"", "board.local", "", "board.local", kOrigin},
        {"", "http://board.local/", "", "board.local", kOrigin},  // not an origin
        {"", "http://board.local", "", "", kOrigin},              // no Host to compare with
        // The page's address where the browser sent no origin (an image, a
        // link).
        {"", "", "http://board.local/index.html", "board.local", kNo},
        {"", "", "http://board.local:80/x?y=1#z", "board.local", kNo},
        {"", "", "http://board.local?from=a", "board.local", kNo},
        {"", "", "http://evil.example/board.local", "board.local", kReferer},
        {"", "", "http://evil.example:8000", "board.local", kReferer},
        {"", "", "http://ann@board.local/", "board.local", kReferer},
        {"", "", "about:blank", "board.local", kReferer},
        {"", "http://board.local", "http://evil.example/", "board.local", kReferer},
        {"", "http://evil.example", "http://board.local/", "board.local", kOrigin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::cross_site({c.fetch_site, c.origin, c.referer, c.host}), c.why)
            << "Sec-Fetch-Site " << c.fetch_site << ", Origin " << c.origin << ", Referer "
            << c.referer << ", Host " << c.host;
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
