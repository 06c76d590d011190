// What the relay's MQTT options say: the broker's address, the topics and
// the credentials file. Pure functions over the options' and the file's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

// The ports IANA assigned to MQTT, plain and over TLS.
inline constexpr uint16_t kPlainPort = 1883;
inline constexpr uint16_t kTlsPort = 8883;
// A prefix longer than this is a mistake rather than a naming scheme; it
// keeps the topics, which every message carries, short.
inline constexpr std::size_t kTopicPrefixMax = 200;

// mqtt://host[:port] or mqtts://host[:port]; an IPv6 host is in brackets.
struct BrokerUrl {
    bool tls = false;
    std::string host;  // as written, brackets included
    uint16_t port = kPlainPort;
};

// The URL, or nothing when it is not one of the two forms. A URL with a
// user (user:password@host) is refused too: credentials on a command line
// are visible to every user of the board.
std::optional<BrokerUrl> parse_broker_url(std::string_view text);
// The URL as the console shows it, with its port: mqtt://host:1883.
std::string broker_url_text(const BrokerUrl& url);
// The URL as the MQTT library takes it: tcp://host:port or ssl://host:port.
std::string library_uri(const BrokerUrl& url);

// A prefix of topics to publish under: not empty, at most kTopicPrefixMax
// bytes, no wildcard (+ #), no control character, not a broker's own
// ($...) topic and without a trailing slash.
bool topic_prefix_valid(std::string_view prefix);

struct Credentials {
    std::string user;
    std::string password;
};

// The credentials file's text: its first line, user:password (split at the
// first colon; the password may hold colons). Nothing when the line has no
// colon or no user.
std::optional<Credentials> parse_credentials(std::string_view file_text);

}  // namespace mqtt
