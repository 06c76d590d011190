// Why the broker link failed, in words an operator can act on: the
// broker's answer to a connection (MQTT 3.1.1 return codes, MQTT 5 reason
// codes), and for a connection that got no answer a look of its own at the
// name, the port and the TLS handshake.
#pragma once

#include <string>

#include "mqtt/settings.h"

namespace mqtt {

// One failed attempt: the client library's code (negative), or the
// broker's answer (positive), and what TLS said meanwhile.
struct Attempt {
    int code = 0;
    bool mqtt5 = false;  // the attempt spoke MQTT 5
    const BrokerUrl& broker;
    std::string tls_error;  // the last TLS error text, or empty
};

// Whether the answer to an MQTT 5 attempt means the broker speaks an older
// version only (MQTT 3.1.1's "unacceptable protocol version", or MQTT 5's
// "unsupported protocol version").
bool broker_wants_older(int code);

// Why the attempt failed. `credentials_file` names the file of --mqtt-auth,
// empty without one. For a failure of the library it looks up the name
// and tries the port itself, which takes up to a few seconds.
std::string connect_failure(const Attempt& attempt, const std::string& credentials_file);

// An MQTT 5 reason code as the console says it: "Not authorized (reason
// code 0x87)".
std::string refusal_words(int reason);

}  // namespace mqtt
