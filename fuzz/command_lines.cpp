// The programs' command lines, on arbitrary words (the input cut at each
// NUL byte): whatever is read must hold what the table promises, and every
// refusal must say something.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli/relay_options.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

bool within(long value, long least, long most) { return value >= least && value <= most; }

void check_relay(const std::vector<std::string_view>& words) {
    namespace r = cli::relay;
    const cli::Reading<r::Options> reading = r::read(words);
    if (reading.refusal) {
        check(!reading.refusal->words.empty());
        return;
    }
    const r::Options& o = reading.settings;
    check(o.port && o.tty && o.baud && o.host && o.tty->size() <= r::kPortNameMax);
    check(o.history_kib == 0 || within(o.history_kib, 1, r::kMaxHistoryKiB));
    check(within(o.cap, 1, r::kMaxConnectionCap) && within(o.per_address, 1, r::kMaxConnectionCap));
    check(within(o.lag_kib, r::kMinLagKiB, r::kMaxLagKiB));
    check(within(o.write_queue_kib, 1, r::kMaxWriteQueueKiB));
    check(within(o.gap_ms, r::kMinGapMs, r::kMaxGapMs));
    check(o.mqtt_buffer_kib == 0 || within(o.mqtt_buffer_kib, 1, r::kMaxMqttBufferKiB));
    check(within(o.writer_idle_s, r::kMinWriterIdleSeconds, r::kMaxWriterIdleSeconds));
    check(r::one_writer(o).has_value() ==
          (!o.writers || *o.writers == "one" || *o.writers == "all"));
    // Every value and operand is one of the words, or the rest of one.
    const auto from_words = [&](std::string_view text) {
        for (std::string_view w : words) {
            if (w.ends_with(text)) return true;
        }
        return false;
    };
    check(from_words(*o.port) && from_words(*o.tty) && from_words(*o.baud) && from_words(*o.host));
    for (std::string_view operand : reading.operands) check(from_words(operand));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at <= input.size();) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        words.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    check_relay(words);
    return 0;
}
