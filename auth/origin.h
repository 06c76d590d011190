// Which pages may act through the servers. A browser names the page that
// opens a connection in its Origin header; a page of another site, open in
// the same browser, must not watch or type into the device for its user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// The origins allowed besides the pages of the host a request names.
struct OriginPolicy {
    bool any = false;                  // every origin: no check at all
    std::vector<std::string> allowed;  // "scheme://host[:port]", in lower case
};

// The policy of an `--origin` value: "any", or a comma-separated list of
// "scheme://host[:port]"; nothing when an entry is not of that form.
std::optional<OriginPolicy> parse_origin_list(std::string_view list);

// True when the origin `origin` names the host of the Host header's value
// `host`, compared without case. Scheme and port are not compared: the
// page comes from the panel's port and the relay listens on another.
bool same_host(std::string_view origin, std::string_view host);

// True when a request with this origin and Host may go on: its own host, a
// listed origin (compared whole, without case), or any with "any". The
// opaque origin "null" is never its own host.
bool origin_allowed(std::string_view origin, std::string_view host, const OriginPolicy& policy);

// Why a request is taken for one that a page of another site made its
// browser send. A script runs with the user's rights on the device, and a
// browser re-sends the user's credentials with any request to the board.
enum class CrossSite : uint8_t {
    kNo,         // the browser says it is the site's own, or nothing names another host
    kFetchSite,  // Sec-Fetch-Site says cross-site
    kOrigin,     // Origin names another host[:port] than Host, or is "null"
    kReferer,    // Referer names another host[:port] than Host
};

// The header values a request's site is told by, empty when not sent.
struct RequestSite {
    std::string_view fetch_site;  // Sec-Fetch-Site
    std::string_view origin;
    std::string_view referer;
    std::string_view host;
};

// Whether the request comes from a page of another site. The browser's own
// Sec-Fetch-Site decides where it is sent ("same-origin", "same-site" and
// "none", an address typed by the user, are the site's own); without it, an
// Origin or Referer that names another host[:port] than the Host header
// (compared without scheme and case, a missing port being the scheme's
// usual one) does.
CrossSite cross_site(const RequestSite& request);

// The words a console line gives for `why`.
const char* cross_site_reason(CrossSite why);

}  // namespace auth
