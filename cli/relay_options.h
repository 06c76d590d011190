// ttyrelay's command line: the table of its options and what they set
// (pure). The values that need the relay's own parsers (the frame, the flow
// control, the origins, the broker's URL) stay texts here; the entry checks
// them in its order of start-up.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "cli/options.h"

namespace cli::relay {

// Ranges the relay's own units hold too (the entry checks that they agree).
inline constexpr long kMaxHistoryKiB = 1024;
inline constexpr long kDefaultLagKiB = 1024;
inline constexpr long kMinLagKiB = 16;
inline constexpr long kMaxLagKiB = 16384;
inline constexpr long kDefaultGapMs = 500;
inline constexpr long kMinGapMs = 1;
inline constexpr long kMaxGapMs = 10000;

// Every connection holds a thread and a descriptor until it ends: past the
// cap, new ones are refused instead of starving the board.
inline constexpr long kDefaultConnectionCap = 1000;
// Each thread reserves 512 KiB of address space: 4096 of them take 2 GiB,
// most of what a 32-bit board has.
inline constexpr long kMaxConnectionCap = 4096;
// Clients' messages waiting for the device: a few seconds of a slow line,
// and the largest message a client may send through it.
inline constexpr long kDefaultWriteQueueKiB = 64;
inline constexpr long kMaxWriteQueueKiB = 16384;
// One address may hold this many connections: a few browsers' tabs behind
// one router, far from the cap, so one peer cannot take every connection.
inline constexpr long kDefaultPerAddress = 32;
// Packets kept while the broker is away: minutes of a busy 115200-baud line.
inline constexpr long kDefaultMqttBufferKiB = 256;
// An hour of such a line fits in the largest; more would crowd a board's RAM.
inline constexpr long kMaxMqttBufferKiB = 65536;

// --writer-idle: the relay's writer unit holds the same bounds.
inline constexpr long kDefaultWriterIdleSeconds = 60;
inline constexpr long kMinWriterIdleSeconds = 1;
inline constexpr long kMaxWriterIdleSeconds = 3600;

// What the words on the command line set; a text is absent unless given.
struct Options {
    std::optional<std::string_view> port, tty, baud, host;  // the four mandatory ones
    bool clients_write = false;                             // -w
    long history_kib = 0;                                   // -r; 0 without it
    long cap = kDefaultConnectionCap;                       // -c
    long lag_kib = kDefaultLagKiB;
    long write_queue_kib = kDefaultWriteQueueKiB;
    long per_address = kDefaultPerAddress;
    std::optional<std::string_view> origin, auth, listen, cert, key, frame, flow;
    bool rs485 = false;
    bool binary = false;
    long gap_ms = kDefaultGapMs;
    bool lines = false;
    std::optional<std::string_view> mqtt, mqtt_topic, mqtt_auth, mqtt_ca;
    long mqtt_buffer_kib = 0;                 // 0: not given (kDefaultMqttBufferKiB with --mqtt)
    std::optional<std::string_view> writers;  // --writers one|all; all when absent
    long writer_idle_s = kDefaultWriterIdleSeconds;
    std::optional<std::string_view> session_key;  // beside --auth's file when absent
};

// The device path must fit the serial settings record with its terminator.
inline constexpr std::size_t kPortNameMax = 255;

// The words after the program's name, read by getopt_long's rules; a
// refusal's words are what the usage block ends with ("Error: ..."), its
// detail the line naming a word that is no option. Beyond the table's own
// rules: fewer than the four mandatory options with their values, or one
// of them absent, or a device path longer than kPortNameMax, is refused.
Reading<Options> read(std::span<const std::string_view> words);

// Messages the entry gives when a value that reads well here is refused by
// the step that uses it.
inline constexpr const char* kOriginForm =
    "The origins after --origin must be 'any' or scheme://host[:port], separated by commas";
inline constexpr const char* kCertAndKey = "--cert FILE and --key FILE go together";
inline constexpr const char* kFrameForm =
    "The frame after --frame must be data bits 5-8, parity N, E, O, M or S and stop bits 1 "
    "or 2, as in 8N1 or 7E1";
inline constexpr const char* kFlowForm =
    "The flow control after --flow must be none, rtscts or xonxoff";
inline constexpr const char* kMqttForm =
    "The broker after --mqtt must be mqtt://host[:port] or mqtts://host[:port]";
inline constexpr const char* kMqttUserInUrl =
    "Give the broker's user and password in a file (--mqtt-auth FILE), not in the URL: every "
    "user of the board can read a command line";
inline constexpr const char* kMqttTopicForm =
    "The topic prefix after --mqtt-topic must not be empty, hold + or #, begin with $ or end "
    "with /";
inline constexpr const char* kMqttAlone =
    "--mqtt-topic, --mqtt-buffer, --mqtt-auth and --mqtt-ca need --mqtt";
inline constexpr const char* kMqttCaPlain = "--mqtt-ca is for a broker of mqtts://";
inline constexpr const char* kWritersForm = "The writers after --writers must be one or all";
inline constexpr const char* kSessionKeyAlone = "--session-key needs --auth";

// Whether --writers says one writer at a time; nothing when its word is
// neither one nor all.
std::optional<bool> one_writer(const Options& options);

}  // namespace cli::relay
