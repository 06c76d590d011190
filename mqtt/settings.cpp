/*
 * Parses and checks the MQTT options' text. A broker URL is split into scheme, host and port, then
 * written back out for the console or for the client library. Topic prefixes and the credentials
 * file's first line are also validated. Every function is pure over string views.
 */
#include "mqtt/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mqtt {

namespace {

constexpr std::string_view kPlainScheme = "mqtt://";
constexpr std::string_view kTlsScheme = "mqtts://";

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
               return std::tolower(static_cast<unsigned char>(c)) == lower;
           });
}

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// A host name or an IPv4 literal: no separator of a URL's other parts.
bool plain_host_valid(std::string_view host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        return is_control(c) || c == ' ' || c == '/' || c == '?' || c == '#' || c == '@' ||
               c == '[' || c == ']' || c == ':';
    });
}

// [IPv6]: hex digits, colons and dots (an IPv4 tail) between brackets.
bool bracketed_host_valid(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inside = host.substr(1, host.size() - 2);
    return std::all_of(inside.begin(), inside.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

// Only a whole run of digits in 1..65535 counts: "", "0", "70000" and "18x" give nothing.
std::optional<uint16_t> port_number(std::string_view digits) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value == 0 || value > UINT16_MAX)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<BrokerUrl> parse_broker_url(std::string_view text) {
    BrokerUrl url;
    if (starts_with_ignoring_case(text, kTlsScheme)) {
        url.tls = true;
        url.port = kTlsPort;
        text.remove_prefix(kTlsScheme.size());
    } else if (starts_with_ignoring_case(text, kPlainScheme)) {
        text.remove_prefix(kPlainScheme.size());
    } else {
        return std::nullopt;
    }
    // One trailing slash is dropped. A path leaves a '/' in the host, which is then refused.
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // The port follows the last colon, after the brackets of an IPv6 host.
    const std::size_t bracket = text.rfind(']');
    const std::size_t colon = text.rfind(':');
    std::string_view host = text;
    // A colon before ']' belongs to an IPv6 host: "[::1]:1884" yields port 1884, while "[::1]"
    // keeps the default. "host:" is refused because its port is empty.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const auto port = port_number(text.substr(colon + 1));
        if (!port) return std::nullopt;
        url.port = *port;
        host = text.substr(0, colon);
    }
    // A user part fails here on its '@', or earlier when its colon is read as a port.
    if (!plain_host_valid(host) && !bracketed_host_valid(host)) return std::nullopt;
    url.host = host;
    return url;
}

std::string broker_url_text(const BrokerUrl& url) {
    return std::string(url.tls ? kTlsScheme : kPlainScheme) + url.host + ":" +
           std::to_string(url.port);
}

std::string library_uri(const BrokerUrl& url) {
    return std::string(url.tls ? "ssl://" : "tcp://") + url.host + ":" + std::to_string(url.port);
}

// "a/b" passes; "$SYS", "a/" and "a/+" fail.
bool topic_prefix_valid(std::string_view prefix) {
    return !prefix.empty() && prefix.size() <= kTopicPrefixMax && prefix.front() != '$' &&
           prefix.back() != '/' && std::none_of(prefix.begin(), prefix.end(), [](char c) {
               return c == '+' || c == '#' || is_control(c);
           });
}

// Splits at the first colon after dropping a '\r': "u:p:q" gives password "p:q", "u:" gives an
// empty one, and ":p" gives nothing.
std::optional<Credentials> parse_credentials(std::string_view file_text) {
    std::string_view line = file_text.substr(0, file_text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    return Credentials{std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))};
}

}  // namespace mqtt
