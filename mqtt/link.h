// The relay's connection to an MQTT broker: every packet is published to
// PREFIX/rx (QoS 1), PREFIX/status says online or offline (retained, the
// offline also as the connection's will), and with a write sink the
// messages of PREFIX/tx go to the device. A thread of the link's own
// connects, publishes and reconnects; the serial reader only hands packets
// over, so a broker that is slow or away never holds up the WebSocket side.
// MQTT 5 where the broker speaks it, so that a publish it refuses is told
// (MQTT 3.1.1 has no way to say no).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/settings.h"

namespace mqtt {

// Where the messages of PREFIX/tx go: the relay's write queue. False when
// it refused the message (it says why on the console).
using WriteSink = bool (*)(const char* bytes, std::size_t len);

struct LinkSettings {
    BrokerUrl broker;
    std::string topic_prefix;
    std::optional<Credentials> credentials;
    std::string credentials_file;    // named when the broker refuses them
    std::string ca_file;             // empty: the system's authorities
    std::size_t buffer_bytes = 0;    // the backlog's capacity
    WriteSink write_sink = nullptr;  // null: PREFIX/tx is not subscribed
};

// Makes the client; the reason when the client library refuses the
// settings. The entry has checked the --mqtt-ca file already, at start-up.
// Nothing connects before start_link.
base::Result<base::Done> make_link(LinkSettings settings);
// Starts the link's thread, which connects and keeps connecting.
// False when the thread could not be started.
[[nodiscard]] bool start_link();

// The serial reader's hand-off: each packet joins the backlog as a copy.
// It never waits on the broker. Nothing happens without a link.
void publish_packets(std::span<const std::string_view> packets);

// The orderly end: `offline` on the status topic and a clean disconnect,
// waited for a bounded time. Nothing happens without a link.
void stop_link();

}  // namespace mqtt
