#include "mqtt/link.h"

#include <MQTTClient.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/thread.h"
#include "mqtt/backlog.h"
#include "mqtt/diagnosis.h"

namespace mqtt {

namespace {

// A response's reason code as the number it is. The library also stores its
// own negative failures there, which are no value of the enum's type: read
// as that type they would be undefined.
int reason_code(const MQTTResponse& response) {
    static_assert(sizeof response.reasonCode == sizeof(int));
    int code = 0;
    std::memcpy(&code, &response.reasonCode, sizeof code);
    return code;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// At least once: the broker acknowledges each packet, and one that was in
// flight when a connection broke goes again on the next.
constexpr int kQos = 1;
// Packets handed to the library and not yet acknowledged: enough to keep a
// LAN's round trips out of the rate; few enough that the library's copies
// stay small beside the backlog.
constexpr std::size_t kPublishWindow = 32;
// The library's own limit: the window and the status message beside it, so
// that a publish of ours never waits in the library for room.
constexpr int kLibraryWindow = static_cast<int>(kPublishWindow) + 1;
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
// A broker that refuses every publish would otherwise fill the console.
constexpr auto kRefusalReportEvery = 60s;
// The state file that panel/cgi/status.sh reads follows the count within this.
constexpr auto kStateWriteEvery = 1s;
constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";
constexpr std::size_t kBytesPerKiB = 1024;
// Where the state file goes without systemd's RuntimeDirectory.
constexpr const char* kRuntimeFolder = "/run/ttyrelay";
constexpr mode_t kRuntimeFolderMode = 0755;

enum class Session {
    kDown,    // no connection; the link thread waits to try again
    kUp,      // connected: packets flow
    kBroken,  // the library failed a publish: start a new connection
};

// What each message in flight was: the broker acknowledges in the order it
// received, so each acknowledgement is the oldest's.
enum class Sent { kPacket, kStatus, kOffline };
struct InFlight {
    Sent what;
    uint64_t sequence;  // of a packet
};

// The library's client, destroyed with its owner.
struct Client {
    MQTTClient handle = nullptr;
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (handle != nullptr) MQTTClient_destroy(&handle);
    }
};

// Publishes the broker refused (MQTT 5 reason codes of 0x80 and above).
struct Refusals {
    uint64_t count = 0;     // since start
    uint64_t reported = 0;  // of count, said on the console
    uint64_t written = 0;   // of count, in the state file
    int reason = 0;         // the last one's reason code
    std::string topic;      // the last one's topic
    Clock::time_point next_report{};
    Clock::time_point next_write{};
};

struct Link {
    LinkSettings settings;
    std::string url_text;  // as the console shows it
    std::string uri;       // as the library takes it
    std::string client_id;
    std::string rx_topic;
    std::string status_topic;
    std::string tx_topic;
    std::string state_path;  // empty: no state file
    int version = MQTTVERSION_5;
    // Messages in flight at most on this connection: kPublishWindow, or
    // fewer when an MQTT 5 broker's Receive Maximum says so (the library
    // then holds a publish beyond it for a tenth of a second).
    std::size_t window = kPublishWindow;
    Client client;

    // Guards everything below. Held only briefly and never across a call
    // into the library, whose thread takes it in its callbacks while
    // holding the library's own lock.
    std::mutex lock;
    std::condition_variable changed;
    Backlog backlog;
    std::deque<InFlight> in_flight;
    Session session = Session::kDown;
    std::string failure;    // why the connection failed
    std::string tls_error;  // the last TLS error the library reported
    Refusals refusals;
    bool stopping = false;
    bool offline_sent = false;  // the broker took the offline status
    bool started = false;       // the link thread runs
    bool finished = false;      // the link thread has ended
};

// Made once by make_link and kept for the process's life: the library's
// thread and the serial reader may use it until the process ends.
Link* the_link = nullptr;

void say(const std::string& line) { base::console::line("MQTT: " + line); }

Link& link_of(void* context) { return *static_cast<Link*>(context); }

// ------------------------------------------------- the library's callbacks

// Everything held goes again on the next connection, in order.
void forget_connection(Link& link, std::string why) {
    link.failure = std::move(why);
    link.in_flight.clear();
    backlog_resend_all(link.backlog);
}

void on_connection_lost(void* context, char*) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    if (link.session == Session::kDown) return;
    forget_connection(link, "the connection closed");
    link.session = Session::kDown;
    link.changed.notify_all();
}

// The oldest message in flight was acknowledged (MQTT 5: before this, its
// reason code came to on_published).
void on_delivered(void* context, MQTTClient_deliveryToken) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    if (link.in_flight.empty()) return;
    const InFlight done = link.in_flight.front();
    link.in_flight.pop_front();
    const bool window_was_full = link.in_flight.size() + 1 == link.window;
    if (done.what == Sent::kPacket) backlog_acknowledge(link.backlog, done.sequence);
    if (done.what == Sent::kOffline) link.offline_sent = true;
    // The link's thread waits on an acknowledgement only for room in the
    // window, for the offline status, or for the backlog to empty before it
    // reports drops: waking it for every one would cost a thread switch each.
    if (window_was_full || done.what == Sent::kOffline ||
        (link.backlog.packets.empty() && link.backlog.unreported.packets > 0))
        link.changed.notify_all();
}

void on_published(void* context, int, int, MQTTProperties*, MQTTReasonCodes reason) {
    if (reason < MQTTREASONCODE_UNSPECIFIED_ERROR) return;
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    if (link.in_flight.empty()) return;
    Refusals& refusals = link.refusals;
    ++refusals.count;
    refusals.reason = reason;
    refusals.topic =
        link.in_flight.front().what == Sent::kPacket ? link.rx_topic : link.status_topic;
    link.changed.notify_all();
}

int on_message(void* context, char* topic, int topic_length, MQTTClient_message* message) {
    const Link& link = link_of(context);
    const std::string_view name =
        topic_length > 0 ? std::string_view(topic, static_cast<std::size_t>(topic_length))
                         : std::string_view(topic);
    if (name == link.tx_topic && link.settings.write_sink != nullptr && message->payloadlen > 0)
        link.settings.write_sink(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic);
    return 1;  // taken: the library need not offer it again
}

int on_tls_error(const char* text, std::size_t length, void* context) {
    Link& link = link_of(context);
    const std::lock_guard guard(link.lock);
    link.tls_error.assign(text, length);
    while (!link.tls_error.empty() && link.tls_error.back() == '\n') link.tls_error.pop_back();
    return 0;
}

// ------------------------------------------------- refusals

// The state file: one line, "refused N", replaced whole so that a reader
// never sees half of it.
void write_state(const std::string& path, uint64_t refused) {
    const std::string temporary = path + ".new";
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const std::string text = "refused " + std::to_string(refused) + "\n";
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!whole || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

// Whether the refusals have news for the console or the state file now.
bool refusals_due(const Link& link, Clock::time_point now) {
    const Refusals& r = link.refusals;
    return (r.count != r.reported && now >= r.next_report) ||
           (r.count != r.written && now >= r.next_write && !link.state_path.empty());
}

// When the refusals will next have news, if they have any to give.
std::optional<Clock::time_point> refusals_next(const Link& link) {
    const Refusals& r = link.refusals;
    std::optional<Clock::time_point> next;
    if (r.count != r.reported) next = r.next_report;
    if (r.count != r.written && !link.state_path.empty())
        next = next ? std::min(*next, r.next_write) : r.next_write;
    return next;
}

// Says the refusals since the last report, at most once a minute, and
// keeps the state file; link.lock held by `guard`, released for the I/O.
void tell_refusals(Link& link, std::unique_lock<std::mutex>& guard) {
    Refusals& r = link.refusals;
    const auto now = Clock::now();
    std::string line;
    if (r.count != r.reported && now >= r.next_report) {
        line = "the broker refused " + std::to_string(r.count - r.reported) + " message" +
               (r.count - r.reported == 1 ? "" : "s") + " to " + r.topic + ": " +
               refusal_words(r.reason) +
               "; the next report comes a minute from now at the earliest";
        r.reported = r.count;
        r.next_report = now + kRefusalReportEvery;
    }
    const bool write = r.count != r.written && now >= r.next_write && !link.state_path.empty();
    const uint64_t count = r.count;
    if (write) {
        r.written = count;
        r.next_write = now + kStateWriteEvery;
    }
    guard.unlock();
    if (!line.empty()) say(line);
    if (write) write_state(link.state_path, count);
    guard.lock();
}

// ------------------------------------------------- the link's thread

// Makes the library's client for link.version, with the callbacks that
// start its thread on the first connection; the library's code.
int make_client(Link& link) {
    if (link.client.handle != nullptr) MQTTClient_destroy(&link.client.handle);
    MQTTClient_createOptions create = MQTTClient_createOptions_initializer;
    create.MQTTVersion = link.version;
    int rc =
        MQTTClient_createWithOptions(&link.client.handle, link.uri.c_str(), link.client_id.c_str(),
                                     MQTTCLIENT_PERSISTENCE_NONE, nullptr, &create);
    if (rc == MQTTCLIENT_SUCCESS)
        rc = MQTTClient_setCallbacks(link.client.handle, &link, on_connection_lost, on_message,
                                     on_delivered);
    if (rc == MQTTCLIENT_SUCCESS)
        rc = MQTTClient_setPublished(link.client.handle, &link, on_published);
    return rc;
}

// The broker's Receive Maximum of an MQTT 5 CONNACK, or kPublishWindow.
std::size_t receive_maximum(MQTTProperties* properties) {
    if (properties == nullptr ||
        !MQTTProperties_hasProperty(properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM))
        return kPublishWindow;
    const int most = MQTTProperties_getNumericValue(properties, MQTTPROPERTY_CODE_RECEIVE_MAXIMUM);
    return most > 0 ? static_cast<std::size_t>(most) : kPublishWindow;
}

// One attempt: the library's code, or the broker's (MQTT 3.1.1 return code
// or MQTT 5 reason code). Blocks for at most kConnectTimeoutSeconds.
int connect(Link& link) {
    const LinkSettings& s = link.settings;
    MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
    will.topicName = link.status_topic.c_str();
    will.message = kOffline.data();
    will.retained = 1;
    will.qos = kQos;
    MQTTClient_SSLOptions tls = MQTTClient_SSLOptions_initializer;
    tls.trustStore = s.ca_file.empty() ? nullptr : s.ca_file.c_str();
    tls.enableServerCertAuth = 1;
    tls.verify = 1;  // the certificate must name the host of the URL
    tls.ssl_error_cb = on_tls_error;
    tls.ssl_error_context = &link;
    const MQTTClient_connectOptions older = MQTTClient_connectOptions_initializer;
    const MQTTClient_connectOptions newest = MQTTClient_connectOptions_initializer5;
    const bool five = link.version == MQTTVERSION_5;
    MQTTClient_connectOptions options = five ? newest : older;
    options.keepAliveInterval = kKeepAliveSeconds;
    // The backlog, not the broker, keeps what is unsent.
    options.cleansession = five ? 0 : 1;
    options.cleanstart = five ? 1 : 0;
    options.reliable = 0;  // many messages in flight, not one
    options.maxInflightMessages = kLibraryWindow;
    options.will = &will;
    options.connectTimeout = kConnectTimeoutSeconds;
    options.ssl = s.broker.tls ? &tls : nullptr;
    options.MQTTVersion = link.version;
    if (s.credentials) {
        options.username = s.credentials->user.c_str();
        options.password = s.credentials->password.c_str();
    }
    if (!five) {
        {
            const std::lock_guard guard(link.lock);
            link.window = kPublishWindow;
        }
        return MQTTClient_connect(link.client.handle, &options);
    }
    MQTTResponse response = MQTTClient_connect5(link.client.handle, &options, nullptr, nullptr);
    const int code = reason_code(response);
    const std::size_t most = receive_maximum(response.properties);
    MQTTResponse_free(response);
    const std::lock_guard guard(link.lock);
    link.window = std::min(kPublishWindow, most);
    return code;
}

// Publishes one message, noted in flight first (its acknowledgement may
// come before the library returns); false when the library failed it.
bool publish(Link& link, const std::string& topic, std::string_view payload, InFlight what) {
    {
        const std::lock_guard guard(link.lock);
        link.in_flight.push_back(what);
    }
    const bool retained = what.what != Sent::kPacket;
    MQTTClient_deliveryToken token = 0;
    MQTTResponse response =
        MQTTClient_publish5(link.client.handle, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), kQos, retained ? 1 : 0, nullptr, &token);
    const bool sent = reason_code(response) == MQTTREASONCODE_SUCCESS;
    MQTTResponse_free(response);
    return sent;
}

// Tries to connect, MQTT 5 first and 3.1.1 when the broker does not speak
// it (then 3.1.1 for the rest of the run); true when connected, else
// link.failure says why.
bool try_connect(Link& link) {
    {
        const std::lock_guard guard(link.lock);
        link.tls_error.clear();
    }
    int code = connect(link);
    if (link.version == MQTTVERSION_5 && broker_wants_older(code)) {
        link.version = MQTTVERSION_3_1_1;
        code = make_client(link);
        if (code == MQTTCLIENT_SUCCESS) code = connect(link);
    }
    std::unique_lock guard(link.lock);
    if (code == MQTTCLIENT_SUCCESS) {
        link.session = Session::kUp;
        return true;
    }
    const std::string tls_error = link.tls_error;
    guard.unlock();
    const std::string why = connect_failure(
        Attempt{code, link.version == MQTTVERSION_5, link.settings.broker, tls_error},
        link.settings.credentials ? link.settings.credentials_file : std::string());
    guard.lock();
    link.failure = why;
    return false;
}

// A new connection's first steps: the status, and the writes' topic.
void begin_session(Link& link) {
    if (!publish(link, link.status_topic, kOnline, {Sent::kStatus, 0})) return;
    if (link.settings.write_sink == nullptr) return;
    const int rc = link.version == MQTTVERSION_5
                       ? reason_code(MQTTClient_subscribe5(
                             link.client.handle, link.tx_topic.c_str(), kQos, nullptr, nullptr))
                       : MQTTClient_subscribe(link.client.handle, link.tx_topic.c_str(), kQos);
    if (rc != kQos)
        say("the broker refused the subscription to " + link.tx_topic +
            ": writes from the broker are off until the next connection");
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

// Whether the link's thread has something to do while connected.
bool work_while_up(const Link& link) {
    return link.session != Session::kUp || link.stopping ||
           (link.in_flight.size() < link.window && backlog_next_unsent(link.backlog) != nullptr) ||
           (link.backlog.packets.empty() && link.backlog.unreported.packets > 0) ||
           refusals_due(link, Clock::now());
}

// Waits for work, and for the refusals' next news when they have some.
void wait_while_up(Link& link, std::unique_lock<std::mutex>& guard) {
    const auto due = [&link] { return work_while_up(link); };
    const std::optional<Clock::time_point> next = refusals_next(link);
    if (next)
        link.changed.wait_until(guard, *next, due);
    else
        link.changed.wait(guard, due);
}

// Publishes the backlog, within the window, while the connection lasts:
// each publish is written by this thread, the acknowledgements are taken
// by the library's.
void publish_while_up(Link& link) {
    std::unique_lock guard(link.lock);
    for (;;) {
        wait_while_up(link, guard);
        if (link.session != Session::kUp || link.stopping) return;
        if (refusals_due(link, Clock::now())) tell_refusals(link, guard);
        const QueuedPacket* next = backlog_next_unsent(link.backlog);
        // Drops while connected mean a broker slower than the device: they
        // are reported once it has caught up.
        if (next == nullptr && link.backlog.packets.empty() &&
            link.backlog.unreported.packets > 0) {
            guard.unlock();
            report_drops(link);
            guard.lock();
            continue;
        }
        if (next == nullptr || link.in_flight.size() >= link.window) continue;
        const uint64_t sequence = next->sequence;
        const std::string payload = next->bytes;
        backlog_mark_sent(link.backlog, sequence);
        guard.unlock();
        const bool sent = publish(link, link.rx_topic, payload, {Sent::kPacket, sequence});
        guard.lock();
        if (!sent && link.session == Session::kUp) link.session = Session::kBroken;
    }
}

// A connection whose publish failed is closed and made again, so that
// what it held goes again in order.
void close_broken(Link& link) {
    MQTTClient_disconnect(link.client.handle, 0);
    const std::lock_guard guard(link.lock);
    forget_connection(link, "the client library failed a publish");
    link.session = Session::kDown;
}

// The orderly end of a connection: offline, then a clean disconnect (which
// the broker answers by discarding the will), each within a bounded time.
void end_session(Link& link) {
    const auto deadline = Clock::now() + kStopWait;
    std::unique_lock guard(link.lock);
    if (link.session != Session::kUp) return;
    guard.unlock();
    publish(link, link.status_topic, kOffline, {Sent::kOffline, 0});
    guard.lock();
    link.changed.wait_until(guard, deadline,
                            [&link] { return link.offline_sent || link.session != Session::kUp; });
    guard.unlock();
    MQTTClient_disconnect(link.client.handle, 0);
}

// Waits out the pause after a failed attempt, saying why it failed when the
// reason is new; false when the link is stopping.
bool pause_after_failure(Link& link, std::string& reported, std::chrono::seconds pause) {
    std::unique_lock guard(link.lock);
    if (link.stopping) return false;
    const std::string failure = link.failure;
    guard.unlock();
    // Retries for the same reason add no lines.
    if (failure != reported)
        say("cannot connect to " + link.url_text + ": " + failure +
            "; trying again, at least every " + std::to_string(kLastRetry.count()) + " s");
    reported = failure;
    guard.lock();
    return !link.changed.wait_for(guard, pause, [&link] { return link.stopping; });
}

// Says the connection is gone, after closing one the library broke; false
// when the link is stopping.
bool after_session(Link& link) {
    std::unique_lock guard(link.lock);
    if (link.stopping) return false;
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
    return true;
}

void run(Link& link) {
    std::chrono::seconds pause = kFirstRetry;
    std::string reported;  // the failure last said
    for (;;) {
        if (!try_connect(link)) {
            if (!pause_after_failure(link, reported, pause)) break;
            pause = std::min(pause * 2, kLastRetry);
            continue;
        }
        pause = kFirstRetry;
        reported.clear();
        say("connected to " + link.url_text + " (MQTT " +
            (link.version == MQTTVERSION_5 ? "5" : "3.1.1") + "): publishing to " + link.rx_topic);
        begin_session(link);
        report_drops(link);
        publish_while_up(link);
        if (!after_session(link)) break;
    }
    end_session(link);
    const std::lock_guard guard(link.lock);
    link.finished = true;
    link.changed.notify_all();
}

// The state file's path, its folder made if need be; empty when there is
// no folder to keep it in.
std::string state_path() {
    const char* systemd = std::getenv("RUNTIME_DIRECTORY");
    const std::string folder = systemd != nullptr && systemd[0] != '\0' ? systemd : kRuntimeFolder;
    if (mkdir(folder.c_str(), kRuntimeFolderMode) != 0 && errno != EEXIST) return {};
    if (access(folder.c_str(), W_OK) != 0) return {};
    return folder + "/mqtt." + std::to_string(getpid());
}

}  // namespace

base::Result<base::Done> make_link(LinkSettings settings) {
    auto link = std::make_unique<Link>();
    link->url_text = broker_url_text(settings.broker);
    link->uri = library_uri(settings.broker);
    link->rx_topic = settings.topic_prefix + "/rx";
    link->status_topic = settings.topic_prefix + "/status";
    link->tx_topic = settings.topic_prefix + "/tx";
    link->backlog.capacity = settings.buffer_bytes;
    // One client per prefix: a second relay with the same prefix would
    // publish into the first one's topics anyway.
    link->client_id = "ttyrelay/" + settings.topic_prefix;
    link->settings = std::move(settings);
    // The library records a trace of its every step in memory unless told
    // otherwise: a third of its work per message.
    MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_ERROR);
    const int rc = make_client(*link);
    if (rc == MQTTCLIENT_BAD_PROTOCOL && link->settings.broker.tls)
        return base::Failure{0, "mqtts:// needs TLS, which this build of the relay leaves out"};
    if (rc != MQTTCLIENT_SUCCESS) return base::Failure{0, MQTTClient_strerror(rc)};
    link->state_path = state_path();
    if (!link->state_path.empty()) write_state(link->state_path, 0);
    the_link = link.release();
    return base::Done{};
}

bool start_link() {
    {
        const std::lock_guard guard(the_link->lock);
        the_link->started = true;
    }
    const auto run_link = [](void* link) -> void* {
        run(*static_cast<Link*>(link));
        return nullptr;
    };
    return base::start_thread(run_link, the_link).ok();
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
    // Written only by make_link and by the link's thread, which is done
    // with it by now or never runs.
    const std::string& state = the_link->state_path;
    {
        std::unique_lock guard(the_link->lock);
        if (the_link->started) {
            the_link->stopping = true;
            the_link->changed.notify_all();
            // The link thread's own waits are bounded by kStopWait; a margin
            // covers an attempt still waiting for the library's answer.
            the_link->changed.wait_for(guard, 2 * kStopWait, [] { return the_link->finished; });
        }
    }
    if (!state.empty()) unlink(state.c_str());
}

}  // namespace mqtt
