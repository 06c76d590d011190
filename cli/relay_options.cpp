/*
 * Gives ttyrelay's option table, which binds each flag to a member of Options with its range and
 * its refusal wording, and reads the words by getopt's grammar through read_options. read then
 * adds the checks the table cannot express: too few words, a mandatory option never given, or a
 * device path that is too long. one_writer turns the --writers text into a choice.
 */
#include "cli/relay_options.h"

namespace cli::relay {
namespace {

constexpr const char* kHistoryRange = "History size must be 1 to 1024 KiB";
constexpr const char* kLagRange = "The lag must be 16 to 16384 KiB";
constexpr const char* kWriteQueueRange = "The write queue must be 1 to 16384 KiB";
constexpr const char* kPerAddressRange = "Connections per address must be a number from 1 to 4096";
constexpr const char* kGapRange = "The gap after --gap must be 1 to 10000 ms";
constexpr const char* kMqttBufferRange = "The MQTT buffer must be 1 to 65536 KiB";
constexpr const char* kWriterIdleRange = "The writer's idle time must be 1 to 3600 seconds";

using O = Options;

// Only -c has a message of its own for an absent value; the other numbers answer an absent value
// with their range message.
constexpr NumberOption<O> kNumbers[] = {
    {"-r", 1, kMaxHistoryKiB, &O::history_kib, kHistoryRange},
    {"-c", 1, kMaxConnectionCap, &O::cap, "Connection Cap must be a number from 1 to 4096",
     "Connection Cap Value Missing"},
    {"--lag", kMinLagKiB, kMaxLagKiB, &O::lag_kib, kLagRange},
    {"--write-queue", 1, kMaxWriteQueueKiB, &O::write_queue_kib, kWriteQueueRange},
    // Like the cap: more could never be served at once.
    {"--per-address", 1, kMaxConnectionCap, &O::per_address, kPerAddressRange},
    {"--gap", kMinGapMs, kMaxGapMs, &O::gap_ms, kGapRange},
    {"--mqtt-buffer", 1, kMaxMqttBufferKiB, &O::mqtt_buffer_kib, kMqttBufferRange},
    {"--writer-idle", kMinWriterIdleSeconds, kMaxWriterIdleSeconds, &O::writer_idle_s,
     kWriterIdleRange},
};

// Every text names a message for an absent value, so a text option left without a value at the end
// of the words is refused rather than taken as empty.
constexpr TextOption<O> kTexts[] = {
    {"-s", &O::port, "Mandatory Server Port Option Missing"},
    {"-t", &O::tty, "Mandatory TTY Port Name Option Missing"},
    {"-b", &O::baud, "Mandatory Baudrate Option Missing"},
    {"-h", &O::host, "Mandatory Host Allow Option Missing"},
    {"--origin", &O::origin, kOriginForm},
    {"--auth", &O::auth, "The password file must follow --auth"},
    {"--listen", &O::listen, "Listen Address Missing"},
    {"--cert", &O::cert, kCertAndKey},
    {"--key", &O::key, kCertAndKey},
    {"--frame", &O::frame, kFrameForm},
    {"--flow", &O::flow, kFlowForm},
    {"--mqtt", &O::mqtt, kMqttForm},
    {"--mqtt-topic", &O::mqtt_topic, kMqttTopicForm},
    {"--mqtt-auth", &O::mqtt_auth, "The credentials file must follow --mqtt-auth"},
    {"--mqtt-ca", &O::mqtt_ca, "The authorities' file must follow --mqtt-ca"},
    {"--writers", &O::writers, kWritersForm},
    {"--session-key", &O::session_key, "The session key's file must follow --session-key"},
};

constexpr FlagOption<O> kFlags[] = {
    {"-w", &O::clients_write},
    {"--rs485", &O::rs485},
    {"--binary", &O::binary},
    {"--lines", &O::lines},
};

constexpr Table<O> kTable{kNumbers, kTexts, kFlags};

// The four mandatory options with their values.
constexpr std::size_t kLeastWords = 8;

}  // namespace

Reading<Options> read(std::span<const std::string_view> words) {
    // Checked before reading: "-s 80 -t x -b 9600" is six words and gets "Too few options", though
    // each value is there.
    if (words.size() < kLeastWords) return {{}, {}, Refusal{"Too few options", {}}};
    Reading<Options> reading = read_options(kTable, words, Grammar::kGetopt);
    if (reading.refusal) return reading;
    const Options& o = reading.settings;
    // The table checks forms only, so an option that was never written at all is caught here, even
    // when eight or more words were given.
    if (!o.port || !o.tty || !o.baud || !o.host)
        reading.refusal = Refusal{"Unknown parameter setup error", {}};
    else if (o.tty->size() > kPortNameMax)
        reading.refusal = Refusal{"TTY Port Name too long", {}};
    return reading;
}

std::optional<bool> one_writer(const Options& options) {
    // With no --writers at all the word reads as "all", so one writer at a time is off by default.
    const std::string_view word = options.writers.value_or("all");
    if (word == "one") return true;
    if (word == "all") return false;
    return std::nullopt;
}

}  // namespace cli::relay
