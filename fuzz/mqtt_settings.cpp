// The broker's URL of --mqtt and the credentials file of --mqtt-auth, on
// arbitrary text: the first byte picks which. A URL that is read must read
// back the same from the form the console shows, and go to the library by
// its transport; credentials must be the first line, split at its first
// colon.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/settings.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void check_url(std::string_view text) {
    const std::optional<mqtt::BrokerUrl> url = mqtt::parse_broker_url(text);
    if (!url) return;
    check(!url->host.empty() && url->port != 0);
    const std::optional<mqtt::BrokerUrl> again =
        mqtt::parse_broker_url(mqtt::broker_url_text(*url));
    check(again && again->tls == url->tls && again->host == url->host && again->port == url->port);
    check(mqtt::library_uri(*url).starts_with(url->tls ? "ssl://" : "tcp://"));
}

void check_credentials(std::string_view text) {
    const std::optional<mqtt::Credentials> credentials = mqtt::parse_credentials(text);
    if (!credentials) return;
    check(!credentials->user.empty() && credentials->user.find(':') == std::string::npos);
    check(text.starts_with(credentials->user + ":" + credentials->password));
    check(credentials->password.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0) {
        check_credentials(text);
    } else {
        check_url(text);
        check(!mqtt::topic_prefix_valid(text) || text.find_first_of("+#") == std::string::npos);
    }
    return 0;
}
