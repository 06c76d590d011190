// The command-line reader: getopt_long's forms for the relay (values
// attached or apart, flags run together, long names cut short, "--"), the
// words that are no option, and what each refusal says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/relay_options.h"

namespace {

namespace r = cli::relay;

// The four options every reading needs, each with its value; "-s 9000" alone is refused as too few
// options, so every other case starts from these words.
const std::vector<std::string> kMandatory = {"-s", "9000", "-t", "/dev/ttyS1",
                                             "-b", "9600", "-h", "local"};

// Only the views are built here: each one points into a string of `words`, so the operands a
// Reading returns stay valid only while the caller's `words` lives, never this local vector.
cli::Reading<r::Options> read_relay(const std::vector<std::string>& words) {
    const std::vector<std::string_view> views(words.begin(), words.end());
    return r::read(views);
}

// `more` goes after the mandatory words; for example, mandatory_and({"-x"}) gives nine words with
// "-x" last.
std::vector<std::string> mandatory_and(std::vector<std::string> more) {
    std::vector<std::string> words = kMandatory;
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST(RelayOptions, GetoptFormsAllSetTheSameValues) {
    // Four spellings of one setup: words apart; "-wr64" as -w then -r with 64 attached, with
    // "--lag=32" and the prefix "--lin"; "-wr" with 64 as the next word and the prefix "--la"; and
    // stray words among values attached as in "-s9000".
    const std::vector<std::vector<std::string>> forms = {
        mandatory_and({"-w", "-r", "64", "--lag", "32", "--lines"}),
        mandatory_and({"-wr64", "--lag=32", "--lin"}),
        mandatory_and({"-wr", "64", "--la", "32", "--lines"}),
        // Words that are no option go aside, wherever they are.
        {"stray", "-s9000", "-t/dev/ttyS1", "-b", "9600", "-h", "local", "-w", "-r", "64", "more",
         "--lag", "32", "--lines"},
    };
    for (const auto& words : forms) {
        const auto reading = read_relay(words);
        // The streamed refusal is only evaluated when the assertion fails, which is only when a
        // refusal is present.
        ASSERT_FALSE(reading.refusal) << reading.refusal->words;
        const r::Options& o = reading.settings;
        EXPECT_EQ(*o.port, "9000");
        EXPECT_EQ(*o.tty, "/dev/ttyS1");
        EXPECT_TRUE(o.clients_write);
        // "-r 64" lands in history_kib and "--lag 32" in lag_kib; no form gives -c, so the cap
        // keeps its default.
        EXPECT_EQ(o.history_kib, 64);
        EXPECT_EQ(o.lag_kib, 32);
        EXPECT_TRUE(o.lines);
        EXPECT_EQ(o.cap, r::kDefaultConnectionCap);
    }
}

TEST(RelayOptions, AValueIsTheNextWordWhateverItLooksLike) {
    // The operands are views into the words, as into argv: the words must outlive them.
    const std::vector<std::string> words = mandatory_and({"--origin", "-w", "--", "-c", "5"});
    // "--origin" takes "-w" as its value, so -w is never seen as a flag and clients_write stays
    // false.
    const auto reading = read_relay(words);
    ASSERT_FALSE(reading.refusal);
    EXPECT_EQ(*reading.settings.origin, "-w");
    EXPECT_FALSE(reading.settings.clients_write);
    // After "--" every word is an operand.
    EXPECT_EQ(reading.operands, (std::vector<std::string_view>{"-c", "5"}));
    // The "-c" after "--" is an operand, so the cap is not set.
    EXPECT_EQ(reading.settings.cap, r::kDefaultConnectionCap);
}

TEST(RelayOptions, RefusalsSayWhatTheRelayHasAlwaysSaid) {
    // `says` is the refusal's words and `detail` the getopt-style line, compared exactly; "+4" for
    // -r is refused even though 4 is within range, and "/dev/" plus 251 characters makes a
    // 256-character tty name that is refused.
    const struct {
        std::vector<std::string> words;
        const char* says;
        const char* detail;  // the line naming the word, "" for none
    } cases[] = {
        {{"-s", "9000"}, "Too few options", ""},
        {mandatory_and({"-x"}), "Invalid Option", "invalid option -- 'x'"},
        {mandatory_and({"--nope"}), "Invalid Option", "unrecognized option '--nope'"},
        {mandatory_and({"--mqtt-x=1"}), "Invalid Option", "unrecognized option '--mqtt-x=1'"},
        {mandatory_and({"--mqtt-"}), "Invalid Option",
         "option '--mqtt-' is ambiguous; possibilities: '--mqtt-buffer' '--mqtt-topic' "
         "'--mqtt-auth' '--mqtt-ca'"},
        {mandatory_and({"--rs485=yes"}), "Invalid Option",
         "option '--rs485' doesn't allow an argument"},
        {mandatory_and({"-c"}), "Connection Cap Value Missing",
         "option requires an argument -- 'c'"},
        {mandatory_and({"-c", "0"}), "Connection Cap must be a number from 1 to 4096", ""},
        {mandatory_and({"-r", "+4"}), "History size must be 1 to 1024 KiB", ""},
        {mandatory_and({"--lag"}), "The lag must be 16 to 16384 KiB",
         "option '--lag' requires an argument"},
        {mandatory_and({"--gap=0"}), "The gap after --gap must be 1 to 10000 ms", ""},
        {mandatory_and({"--mqtt-buffer", "65537"}), "The MQTT buffer must be 1 to 65536 KiB", ""},
        {mandatory_and({"--auth"}), "The password file must follow --auth",
         "option '--auth' requires an argument"},
        {mandatory_and({"--writer-idle", "0"}), "The writer's idle time must be 1 to 3600 seconds",
         ""},
        {mandatory_and({"--writer-idle=3601"}), "The writer's idle time must be 1 to 3600 seconds",
         ""},
        {mandatory_and({"--writer"}), "Invalid Option",
         "option '--writer' is ambiguous; possibilities: '--writer-idle' '--writers'"},
        {mandatory_and({"--session-key"}), "The session key's file must follow --session-key",
         "option '--session-key' requires an argument"},
        {{"-t", "/dev/ttyS1", "-b", "9600", "-h", "local", "stray", "-s"},
         "Mandatory Server Port Option Missing",
         "option requires an argument -- 's'"},
        {{"-s", "9000", "-t", "/dev/ttyS1", "-b", "9600", "stray", "words"},
         "Unknown parameter setup error",
         ""},
        {{"-s", "9000", "-t", "/dev/" + std::string(251, 'x'), "-b", "9600", "-h", "local"},
         "TTY Port Name too long",
         ""},
    };
    // A case that reads without refusal stops the whole test, naming that case by its expected
    // words.
    for (const auto& c : cases) {
        const auto reading = read_relay(c.words);
        ASSERT_TRUE(reading.refusal) << c.says;
        EXPECT_EQ(reading.refusal->words, c.says);
        EXPECT_EQ(reading.refusal->detail, c.detail) << c.says;
    }
}

// --writers says one writer or all; --writer-idle and --session-key keep
// their defaults unless given.
TEST(RelayOptions, WritersTheirIdleTimeAndTheSessionKey) {
    // `one` is what one_writer reports: true for "one", false for "all" or no --writers, and
    // nullopt for words it does not know, such as "One" (case counts) or "", which reading itself
    // still accepts.
    const struct {
        std::vector<std::string> more;
        std::optional<bool> one;
        long idle;
        const char* key;  // "" when absent
    } cases[] = {
        {{}, false, r::kDefaultWriterIdleSeconds, ""},
        {{"--writers", "one"}, true, r::kDefaultWriterIdleSeconds, ""},
        {{"--writers=all", "--writer-idle", "1"}, false, 1, ""},
        {{"--writers", "one", "--writer-idle", "3600", "--session-key", "/k"}, true, 3600, "/k"},
        {{"--writers", "One"}, std::nullopt, r::kDefaultWriterIdleSeconds, ""},
        {{"--writers", ""}, std::nullopt, r::kDefaultWriterIdleSeconds, ""},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> words = mandatory_and(c.more);
        const auto reading = read_relay(words);
        ASSERT_FALSE(reading.refusal) << reading.refusal->words;
        // The last word names the case in a failure: the value of --writers, --writer-idle or
        // --session-key.
        EXPECT_EQ(r::one_writer(reading.settings), c.one) << words.back();
        EXPECT_EQ(reading.settings.writer_idle_s, c.idle) << words.back();
        // value_or("") lets an absent key compare equal to the case's "".
        EXPECT_EQ(reading.settings.session_key.value_or(""), c.key) << words.back();
    }
}

}  // namespace
