#include "auth/origin.h"

#include <algorithm>
#include <cctype>

#include "codec/decimal.h"

namespace auth {

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kAnyOrigin = "any";
constexpr uint64_t kLargestPort = 65535;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Url {
    std::string_view scheme;
    std::string_view rest;  // what follows "scheme://"
};

// A URL's scheme and what follows "scheme://"; nothing without a scheme.
std::optional<Url> split_url(std::string_view url) {
    const size_t end = url.find(kSchemeEnd);
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, end);
    const bool scheme_ok = std::ranges::all_of(scheme, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
    if (!scheme_ok) return std::nullopt;
    return Url{scheme, url.substr(end + kSchemeEnd.size())};
}

// What follows "scheme://" in an origin; nothing without a scheme.
std::optional<std::string_view> authority_of(std::string_view origin) {
    const auto url = split_url(origin);
    if (!url) return std::nullopt;
    return url->rest;
}

struct HostPort {
    std::string_view host;
    std::optional<std::string_view> port;  // the digits after ':', when there is one
};

// "host[:port]" or "[v6 address][:port]".
std::optional<HostPort> split_authority(std::string_view authority) {
    size_t host_end = 0;
    if (authority.starts_with('[')) {
        host_end = authority.find(']');
        if (host_end == std::string_view::npos) return std::nullopt;
        ++host_end;
    } else {
        host_end = std::min(authority.find(':'), authority.size());
    }
    HostPort parts{authority.substr(0, host_end), std::nullopt};
    const std::string_view rest = authority.substr(host_end);
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        parts.port = rest.substr(1);
    }
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

// An --origin entry: scheme://host[:port], nothing after it.
bool well_formed_origin(std::string_view origin) {
    const auto authority = authority_of(origin);
    if (!authority) return false;
    const auto parts = split_authority(*authority);
    if (!parts) return false;
    const bool host_ok = std::ranges::none_of(parts->host, [](char c) {
        return c == '/' || c == '?' || c == '#' || c == '@' || c == ',' ||
               std::isspace(static_cast<unsigned char>(c)) != 0;
    });
    return host_ok && (!parts->port || parse_decimal(*parts->port, 1, kLargestPort));
}

// The port a URL of `scheme` means when it names none.
std::string_view usual_port(std::string_view scheme) {
    if (equal_ignoring_case(scheme, "http")) return "80";
    if (equal_ignoring_case(scheme, "https")) return "443";
    return {};
}

// Whether a page at scheme://`authority` is at the host[:port] that the Host
// header's value `host` names; a port left out is the scheme's usual one on
// either side, as browsers leave it out of both.
bool same_place(std::string_view scheme, std::string_view authority, std::string_view host) {
    const auto page = split_authority(authority);
    const auto named = split_authority(host);
    const std::string_view usual = usual_port(scheme);
    return page && named && equal_ignoring_case(page->host, named->host) &&
           page->port.value_or(usual) == named->port.value_or(usual);
}

// An origin, scheme://host[:port] and nothing after; "null" and any other
// text name no place, and so another one.
bool origin_is_foreign(std::string_view origin, std::string_view host) {
    const auto url = split_url(origin);
    return !url || !same_place(url->scheme, url->rest, host);
}

// A page's address: its authority ends where its path, query or fragment
// begins.
bool referer_is_foreign(std::string_view referer, std::string_view host) {
    const auto url = split_url(referer);
    return !url ||
           !same_place(url->scheme, url->rest.substr(0, url->rest.find_first_of("/?#")), host);
}

}  // namespace

std::optional<OriginPolicy> parse_origin_list(std::string_view list) {
    OriginPolicy policy;
    if (equal_ignoring_case(list, kAnyOrigin)) {
        policy.any = true;
        return policy;
    }
    while (true) {
        const size_t comma = list.find(',');
        const std::string_view entry = list.substr(0, comma);
        if (!well_formed_origin(entry)) return std::nullopt;
        policy.allowed.push_back(lower(entry));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return policy;
}

bool same_host(std::string_view origin, std::string_view host) {
    const auto authority = authority_of(origin);
    if (!authority) return false;
    const auto page = split_authority(*authority);
    const auto named = split_authority(host);
    return page && named && equal_ignoring_case(page->host, named->host);
}

CrossSite cross_site(const RequestSite& request) {
    if (equal_ignoring_case(request.fetch_site, "cross-site")) return CrossSite::kFetchSite;
    // An Origin of another place is refused whatever the browser says of
    // the site: scripts always refused pages of another host, and a sibling
    // name of the same site may be another party's.
    if (!request.origin.empty() && origin_is_foreign(request.origin, request.host))
        return CrossSite::kOrigin;
    // A value no browser sends says nothing: the Referer decides.
    for (const std::string_view own : {"same-origin", "same-site", "none"}) {
        if (equal_ignoring_case(request.fetch_site, own)) return CrossSite::kNo;
    }
    if (!request.referer.empty() && referer_is_foreign(request.referer, request.host))
        return CrossSite::kReferer;
    return CrossSite::kNo;
}

const char* cross_site_reason(CrossSite why) {
    switch (why) {
        case CrossSite::kNo:
            return "the request is the site's own";
        case CrossSite::kFetchSite:
            return "the browser says it comes from another site (Sec-Fetch-Site: cross-site)";
        case CrossSite::kOrigin:
            return "its Origin names another host than its Host";
        case CrossSite::kReferer:
            return "its Referer names another host than its Host";
    }
    return "";  // not reached: every reason is listed
}

bool origin_allowed(std::string_view origin, std::string_view host, const OriginPolicy& policy) {
    if (policy.any) return true;
    if (same_host(origin, host)) return true;
    return std::ranges::any_of(
        policy.allowed, [origin](const std::string& o) { return equal_ignoring_case(o, origin); });
}

}  // namespace auth
