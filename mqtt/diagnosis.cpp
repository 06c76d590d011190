/*
 * Turns a failed broker connection into one sentence an operator can act on. connect_failure
 * checks for refused credentials first, passes the library's negative codes to unanswered, and
 * words any other broker code by protocol version. unanswered resolves the host and makes its own
 * TCP connect to the first address. It blames TLS or the MQTT exchange only when that port
 * answers. No state is kept between calls, and each probe opens and closes its own socket.
 */
#include "mqtt/diagnosis.h"

#include <MQTTClient.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace mqtt {

namespace {

// MQTT 3.1.1's CONNACK return codes.
constexpr int kUnacceptableVersion = 1;
constexpr int kIdentifierRejected = 2;
constexpr int kServerUnavailable = 3;
constexpr int kBadUserNameOrPassword = 4;
constexpr int kNotAuthorized = 5;
// Long enough for a broker across a slow link to accept; short enough that
// the link's retries keep their pace.
constexpr int kProbeTimeoutMs = 3000;

// The descriptor of a probe, closed with it.
struct Socket {
    // Owns the descriptor so that every early return in probe closes it; copying is deleted, so it
    // is closed only once.
    int fd = -1;
    explicit Socket(int f) : fd(f) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

struct AddressList {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1" for getaddrinfo and the
// messages; requiring a size above 2 leaves "[]" as it is.
std::string host_of(const BrokerUrl& broker) {
    const std::string& host = broker.host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Connects to `address` within kProbeTimeoutMs: 0, or the errno that says
// why not (ETIMEDOUT when nothing answered).
int probe(const addrinfo& address) {
    // The socket is non-blocking, so connect returns EINPROGRESS at once and poll alone bounds the
    // wait.
    const Socket s(socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return errno;
    if (::connect(s.fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{s.fd, POLLOUT, 0};
    if (poll(&p, 1, kProbeTimeoutMs) <= 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only says the attempt has finished; SO_ERROR holds its outcome, 0 when connected
    // and an errno such as ECONNREFUSED otherwise.
    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// What TLS said, in words: OpenSSL's texts end with the reason.
std::string tls_words(const Attempt& attempt) {
    const std::string& text = attempt.tls_error;
    // With no TLS text at all, the failure is put down to the certificate's names.
    if (text.empty())
        return "the broker's certificate does not name " + host_of(attempt.broker) +
               " (the name in the URL must be one of its names or addresses)";
    if (text.find("certificate verify failed") != std::string::npos)
        return "the broker's certificate is not trusted: give the authority that signed it with "
               "--mqtt-ca FILE";
    const std::size_t alert = text.find("alert ");
    if (alert != std::string::npos) {
        // The 6 skips "alert " itself, and the name runs to the next colon or the end, so
        // "...alert bad certificate:..." gives "bad certificate".
        std::string name = text.substr(alert + 6);
        name = name.substr(0, name.find(':'));
        return "the broker ended the TLS handshake with the alert \"" + name + "\"";
    }
    if (text.find("wrong version number") != std::string::npos ||
        text.find("packet length too long") != std::string::npos)
        return "the broker does not speak TLS on port " + std::to_string(attempt.broker.port) +
               " (mqtt:// instead?)";
    return "TLS failed: " + text;
}

// Why a connection got no answer from the broker: its name, its port, or
// the TLS handshake.
std::string unanswered(const Attempt& attempt) {
    const std::string host = host_of(attempt.broker);
    const std::string port = std::to_string(attempt.broker.port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0)
        return "the name " + host + " does not resolve (" + gai_strerror(looked) +
               "); give the broker's address instead";
    const std::unique_ptr<addrinfo, AddressList> addresses(found);
    // Only the first address getaddrinfo returns is probed; addresses frees the list on every
    // return.
    const int error = probe(*found);
    if (error == ECONNREFUSED)
        return "connection refused: nothing listens on port " + port + " of " + host;
    if (error == ETIMEDOUT)
        return "no answer from port " + port + " of " + host + " within " +
               std::to_string(kProbeTimeoutMs / 1000) + " s";
    if (error != 0)
        return "cannot reach port " + port + " of " + host + ": " + std::strerror(error);
    // The port took a TCP connection, so the fault lies beyond it: in TLS when the URL asks for
    // it, otherwise in the MQTT exchange.
    if (attempt.broker.tls) return tls_words(attempt);
    return std::string("the broker did not answer as an MQTT broker (") +
           MQTTClient_strerror(attempt.code) + ")";
}

}  // namespace

bool broker_wants_older(int code) {
    return code == kUnacceptableVersion || code == MQTTREASONCODE_UNSUPPORTED_PROTOCOL_VERSION;
}

std::string refusal_words(int reason) {
    char code[8];
    // Example: reason 135 prints "0x87"; eight bytes hold "0x", up to five hex digits and the
    // terminator, and snprintf truncates anything longer.
    std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned>(reason));
    const char* name = MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(reason));
    return std::string(name != nullptr ? name : "Unknown reason") + " (reason code " + code + ")";
}

std::string connect_failure(const Attempt& attempt, const std::string& credentials_file) {
    // MQTT 5 and 3.1.1 number the credentials refusals differently, so the version decides which
    // pair of codes to compare.
    const int code = attempt.code;
    // Brokers answer a wrong password with either code.
    const bool credentials = attempt.mqtt5
                                 ? code == MQTTREASONCODE_BAD_USER_NAME_OR_PASSWORD ||
                                       code == MQTTREASONCODE_NOT_AUTHORIZED
                                 : code == kBadUserNameOrPassword || code == kNotAuthorized;
    if (credentials)
        return !credentials_file.empty()
                   ? "the broker refused the user name or password of " + credentials_file
                   : "the broker asks for a user name and password (--mqtt-auth FILE)";
    // Negative codes are the library's own failures; unanswered may block for name resolution plus
    // up to kProbeTimeoutMs.
    if (code < 0) return unanswered(attempt);
    if (attempt.mqtt5) return "the broker refused the connection: " + refusal_words(code);
    if (code == kIdentifierRejected) return "the broker refused the client identifier";
    if (code == kServerUnavailable) return "the broker says it is unavailable";
    return "the broker refused the connection (return code " + std::to_string(code) + ")";
}

}  // namespace mqtt
