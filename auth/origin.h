// Which pages may act through the servers. A browser names the page that
// opens a connection in its Origin header; a page of another site, open in
// the same browser, must not watch or type into the device for its user.
#pragma once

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

}  // namespace auth
