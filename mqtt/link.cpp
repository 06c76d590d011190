#include "mqtt/link.h"

#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "mqtt/backlog.h"

namespace mqtt {

namespace {

using namespace std::chrono_literals;

// At least once: the broker acknowledges each packet, and one that was in
// flight when a connection broke goes again on the next.
constexpr int kQos = 1;
constexpr int kProtocolVersion = MQTTVERSION_3_1_1;
// The CONNACK return codes of MQTT 3.1.1 that say what the broker refused.
constexpr int kBadUserNameOrPassword = 4;
constexpr int kNotAuthorized = 5;
// Packets handed to the library and not yet acknowledged: enough to keep a
// LAN's round trips out of the rate; few enough that the library's copies
// stay small beside the backlog.
constexpr std::size_t kPublishWindow = 32;
// The pause between attempts doubles from the first to the last.
constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 30s;
// A broker that has not answered a connection within this is tried again.
constexpr int kConnectTimeoutSeconds = 10;
// The broker notices a board gone silent, and publishes its will, within
// one and a half of this.
constexpr int kKeepAliveSeconds = 20;
// How long the orderly end waits for the offline status and the disconnect.
constexpr auto kStopWait = 2s;
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";
constexpr std::size_t kBytesPerKiB = 1024;

enum class Session {
    kDown,        // no connection; the link thread waits to try again
    kConnecting,  // an attempt is under way
    kUp,          // connected: packets flow
    kBroken,      // the library failed a publish: start a new connection
    kClosed,      // disconnected for the orderly end
};

// The library's client, destroyed with its owner.
struct Client {
    MQTTAsync handle = nullptr;
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (handle != nullptr) MQTTAsync_destroy(&handle);
    }
};

struct Link {
    LinkSettings settings;
    std::string url_text;  // as the console shows it
    std::string rx_topic;
    std::string status_topic;
    std::string tx_topic;
    Client client;

    // Guards everything below. Held only briefly and never across a call
    // into the library, whose threads take it in their callbacks while
    // holding the library's own lock.
    std::mutex lock;
    std::condition_variable changed;
    Backlog backlog;
    // The sequences handed to the library, oldest first: the broker
    // acknowledges in order, so each acknowledgement is the oldest's.
    std::deque<uint64_t> in_flight;
    Session session = Session::kDown;
    std::string failure;    // why the last attempt or connection failed
    int failure_code = 0;   // the library's code for the last failed attempt
    std::string tls_error;  // the last TLS error the library reported
    bool stopping = false;
    bool offline_sent = false;  // the broker took the offline status
    bool started = false;       // the link thread runs
    bool finished = false;      // the link thread has ended
};

// Made once by make_link and kept for the process's life: the library's
// threads and the serial reader may use it until the process ends.
Link* the_link = nullptr;

void say(const std::string& line) {
    std::printf("MQTT: %s\r\n", line.c_str());
    std::fflush(stdout);
}

Link& link_of(void* context) { return *static_cast<Link*>(context); }

// Why an attempt failed, in words an operator can act on.
std::string connect_failure(const Link& link, const MQTTAsync_failureData* data) {
    if (data == nullptr) return "no answer";
    // Brokers answer a wrong password with either code.
    if (data->code == kBadUserNameOrPassword || data->code == kNotAuthorized)
        return link.settings.credentials
                   ? "the broker refused the user name or password of " +
                         link.settings.credentials_file
                   : "the broker asks for a user name and password (--mqtt-auth FILE)";
    std::string why = data->message != nullptr ? data->message : MQTTAsync_strerror(data->code);
    if (!link.tls_error.empty()) why += ": " + link.tls_error;
    return why;
}

void on_connected(void* context, MQTTAsync_successData*) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    link.session = Session::kUp;
    link.changed.notify_all();
}

// An attempt that failed, with the library's code and why; link.lock held.
void attempt_failed(Link& link, int code, std::string why) {
    link.failure = std::move(why);
    link.failure_code = code;
    link.session = Session::kDown;
}

void on_connect_failed(void* context, MQTTAsync_failureData* data) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    attempt_failed(link, data != nullptr ? data->code : MQTTASYNC_FAILURE,
                   connect_failure(link, data));
    link.tls_error.clear();
    link.changed.notify_all();
}

// Everything held goes again on the next connection, in order.
void forget_connection(Link& link, std::string why) {
    link.failure = std::move(why);
    link.in_flight.clear();
    backlog_resend_all(link.backlog);
}

void on_connection_lost(void* context, char* cause) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    if (link.session != Session::kUp && link.session != Session::kBroken) return;
    forget_connection(link, cause != nullptr ? cause : "the connection closed");
    link.session = Session::kDown;
    link.changed.notify_all();
}

void on_published(void* context, MQTTAsync_successData*) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    if (link.in_flight.empty()) return;
    const bool window_was_full = link.in_flight.size() == kPublishWindow;
    backlog_acknowledge(link.backlog, link.in_flight.front());
    link.in_flight.pop_front();
    // The link's thread waits on an acknowledgement only for room in the
    // window, or for the backlog to empty before it reports drops: waking it
    // for every one would cost a thread switch per packet.
    if (window_was_full || (link.backlog.packets.empty() && link.backlog.unreported.packets > 0))
        link.changed.notify_all();
}

void on_publish_failed(void* context, MQTTAsync_failureData*) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    if (link.session == Session::kUp) link.session = Session::kBroken;
    link.changed.notify_all();
}

void on_offline_sent(void* context, MQTTAsync_successData*) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    link.offline_sent = true;
    link.changed.notify_all();
}

void on_disconnected(void* context, MQTTAsync_successData*) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    link.session = Session::kClosed;
    link.changed.notify_all();
}

void on_subscribe_failed(void* context, MQTTAsync_failureData*) {
    say("the broker refused the subscription to " + link_of(context).tx_topic +
        ": writes from the broker are off until the next connection");
}

int on_message(void* context, char* topic, int topic_length, MQTTAsync_message* message) {
    const Link& link = link_of(context);
    const std::string_view name =
        topic_length > 0 ? std::string_view(topic, static_cast<std::size_t>(topic_length))
                         : std::string_view(topic);
    if (name == link.tx_topic && link.settings.write_sink != nullptr && message->payloadlen > 0)
        link.settings.write_sink(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;  // taken: the library need not offer it again
}

int on_tls_error(const char* text, std::size_t length, void* context) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    link.tls_error.assign(text, length);
    while (!link.tls_error.empty() && link.tls_error.back() == '\n') link.tls_error.pop_back();
    return 0;
}

// Publishes one message; the library's code (MQTTASYNC_SUCCESS once it
// holds its own copy).
int publish(Link& link, const std::string& topic, std::string_view payload, bool retained,
            MQTTAsync_onSuccess* on_success) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(payload.data());
    message.payloadlen = static_cast<int>(payload.size());
    message.qos = kQos;
    message.retained = retained ? 1 : 0;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onSuccess = on_success;
    options.onFailure = on_publish_failed;
    options.context = &link;
    return MQTTAsync_sendMessage(link.client.handle, topic.c_str(), &message, &options);
}

// One attempt; true when it connected. Waits for the library's answer.
bool connect(Link& link) {
    const LinkSettings& s = link.settings;
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = link.status_topic.c_str();
    will.message = kOffline.data();
    will.retained = 1;
    will.qos = kQos;
    MQTTAsync_SSLOptions tls = MQTTAsync_SSLOptions_initializer;
    tls.trustStore = s.ca_file.empty() ? nullptr : s.ca_file.c_str();
    tls.enableServerCertAuth = 1;
    tls.verify = 1;  // the certificate must name the host of the URL
    tls.ssl_error_cb = on_tls_error;
    tls.ssl_error_context = &link;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = kKeepAliveSeconds;
    options.cleansession = 1;  // the backlog, not the broker, keeps what is unsent
    options.maxInflight = static_cast<int>(kPublishWindow);
    options.will = &will;
    options.connectTimeout = kConnectTimeoutSeconds;
    options.ssl = s.broker.tls ? &tls : nullptr;
    options.MQTTVersion = kProtocolVersion;
    if (s.credentials) {
        options.username = s.credentials->user.c_str();
        options.password = s.credentials->password.c_str();
    }
    options.onSuccess = on_connected;
    options.onFailure = on_connect_failed;
    options.context = &link;

    std::unique_lock guard(link.lock);
    link.session = Session::kConnecting;
    guard.unlock();
    const int started = MQTTAsync_connect(link.client.handle, &options);
    guard.lock();
    if (started != MQTTASYNC_SUCCESS) {
        attempt_failed(link, started, MQTTAsync_strerror(started));
        return false;
    }
    link.changed.wait(guard, [&link] { return link.session != Session::kConnecting; });
    return link.session == Session::kUp;
}

// A new connection's first steps: the status, and the writes' topic.
void begin_session(Link& link) {
    publish(link, link.status_topic, kOnline, true, nullptr);
    if (link.settings.write_sink == nullptr) return;
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.onFailure = on_subscribe_failed;
    options.context = &link;
    MQTTAsync_subscribe(link.client.handle, link.tx_topic.c_str(), kQos, &options);
}

// Says how many packets the backlog dropped since the last report, if any.
void report_drops(Link& link) {
    Drops drops;
    {
        const std::lock_guard guard(link.lock);
        drops = backlog_take_drops(link.backlog);
    }
    if (drops.packets == 0) return;
    say("dropped the oldest " + std::to_string(drops.packets) + " packets (" +
        std::to_string(drops.bytes) + " bytes): they did not fit in --mqtt-buffer " +
        std::to_string(link.settings.buffer_bytes / kBytesPerKiB) +
        " KiB while the broker was away");
}

// Publishes the backlog, within the window, while the connection lasts.
void publish_while_up(Link& link) {
    std::unique_lock guard(link.lock);
    for (;;) {
        link.changed.wait(guard, [&link] {
            return link.session != Session::kUp || link.stopping ||
                   (link.in_flight.size() < kPublishWindow &&
                    backlog_next_unsent(link.backlog) != nullptr) ||
                   (link.backlog.packets.empty() && link.backlog.unreported.packets > 0);
        });
        if (link.session != Session::kUp || link.stopping) return;
        // Drops while connected mean a broker slower than the device: they
        // are reported once it has caught up.
        if (link.backlog.packets.empty()) {
            guard.unlock();
            report_drops(link);
            guard.lock();
            continue;
        }
        const QueuedPacket& next = *backlog_next_unsent(link.backlog);
        const uint64_t sequence = next.sequence;
        const std::string payload = next.bytes;
        backlog_mark_sent(link.backlog, sequence);
        link.in_flight.push_back(sequence);
        guard.unlock();
        const int sent = publish(link, link.rx_topic, payload, false, on_published);
        guard.lock();
        if (sent != MQTTASYNC_SUCCESS && link.session == Session::kUp)
            link.session = Session::kBroken;
    }
}

// A connection whose publish failed is closed and made again, so that
// what it held goes again in order.
void close_broken(Link& link) {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 0;
    MQTTAsync_disconnect(link.client.handle, &options);
    const std::lock_guard guard(link.lock);
    forget_connection(link, "the client library failed a publish");
    link.session = Session::kDown;
}

// The orderly end of a connection: offline, then a clean disconnect (which
// the broker answers by discarding the will), each waited for a bounded time.
void end_session(Link& link) {
    const auto deadline = std::chrono::steady_clock::now() + kStopWait;
    std::unique_lock guard(link.lock);
    if (link.session != Session::kUp) return;
    guard.unlock();
    publish(link, link.status_topic, kOffline, true, on_offline_sent);
    guard.lock();
    link.changed.wait_until(guard, deadline,
                            [&link] { return link.offline_sent || link.session != Session::kUp; });
    guard.unlock();
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait).count());
    options.onSuccess = on_disconnected;
    options.context = &link;
    MQTTAsync_disconnect(link.client.handle, &options);
    guard.lock();
    link.changed.wait_until(guard, deadline, [&link] { return link.session == Session::kClosed; });
}

void run(Link& link) {
    std::chrono::seconds pause = kFirstRetry;
    // The kind of failure last said, so that retries for the same reason
    // (whose library texts vary) add no lines; success when none was said.
    int reported = MQTTASYNC_SUCCESS;
    for (;;) {
        if (!connect(link)) {
            std::unique_lock guard(link.lock);
            if (link.stopping) break;
            const std::string failure = link.failure;
            const int code = link.failure_code;
            guard.unlock();
            if (code != reported)
                say("cannot connect to " + link.url_text + ": " + failure +
                    "; trying again, at least every " + std::to_string(kLastRetry.count()) + " s");
            reported = code;
            guard.lock();
            if (link.changed.wait_for(guard, pause, [&link] { return link.stopping; })) break;
            pause = std::min(pause * 2, kLastRetry);
            continue;
        }
        pause = kFirstRetry;
        reported = MQTTASYNC_SUCCESS;
        say("connected to " + link.url_text + ": publishing to " + link.rx_topic);
        begin_session(link);
        report_drops(link);
        publish_while_up(link);
        std::unique_lock guard(link.lock);
        if (link.stopping) break;
        if (link.session == Session::kBroken) {
            guard.unlock();
            close_broken(link);
            guard.lock();
        }
        const std::string failure = link.failure;
        guard.unlock();
        say("lost the connection to " + link.url_text + ": " + failure + "; keeping up to " +
            std::to_string(link.settings.buffer_bytes / kBytesPerKiB) +
            " KiB of packets until it is back");
    }
    end_session(link);
    const std::lock_guard guard(link.lock);
    link.finished = true;
    link.changed.notify_all();
}

}  // namespace

std::optional<std::string> make_link(LinkSettings settings) {
    auto link = std::make_unique<Link>();
    link->url_text = broker_url_text(settings.broker);
    link->rx_topic = settings.topic_prefix + "/rx";
    link->status_topic = settings.topic_prefix + "/status";
    link->tx_topic = settings.topic_prefix + "/tx";
    link->backlog.capacity = settings.buffer_bytes;
    const std::string uri = library_uri(settings.broker);
    // One client per prefix: a second relay with the same prefix would
    // publish into the first one's topics anyway.
    const std::string client_id = "ttyrelay/" + settings.topic_prefix;
    link->settings = std::move(settings);

    // The library records a trace of its every step in memory unless told
    // otherwise: a third of its work per message.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.MQTTVersion = kProtocolVersion;
    int rc = MQTTAsync_createWithOptions(&link->client.handle, uri.c_str(), client_id.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (rc == MQTTASYNC_BAD_PROTOCOL && link->settings.broker.tls)
        return "mqtts:// needs TLS, which this build of the relay leaves out";
    if (rc != MQTTASYNC_SUCCESS) return MQTTAsync_strerror(rc);
    rc = MQTTAsync_setCallbacks(link->client.handle, link.get(), on_connection_lost, on_message,
                                nullptr);
    if (rc != MQTTASYNC_SUCCESS) return MQTTAsync_strerror(rc);
    the_link = link.release();
    return std::nullopt;
}

void start_link() {
    {
        const std::lock_guard guard(the_link->lock);
        the_link->started = true;
    }
    std::thread(run, std::ref(*the_link)).detach();
}

void publish_packets(std::span<const std::string_view> packets) {
    if (the_link == nullptr) return;
    {
        const std::lock_guard guard(the_link->lock);
        for (const std::string_view packet : packets) backlog_push(the_link->backlog, packet);
    }
    the_link->changed.notify_all();
}

void stop_link() {
    if (the_link == nullptr) return;
    std::unique_lock guard(the_link->lock);
    if (!the_link->started) return;
    the_link->stopping = true;
    the_link->changed.notify_all();
    // The link thread's own waits are bounded by kStopWait; a margin covers
    // an attempt still waiting for the library's answer.
    the_link->changed.wait_for(guard, 2 * kStopWait, [] { return the_link->finished; });
}

}  // namespace mqtt
