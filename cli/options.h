// The one pattern both programs read their command lines with: a table of
// options (a number with its range, a text, a flag), each filling a member
// of the program's settings, and one pure reader over the words. Nothing
// here prints or ends the process: a refusal comes back with its words, and
// the program's entry says it as it always has.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/decimal.h"

namespace cli {

// An option with a decimal number from `least` to `most`. `refusal` is what
// a value out of range or no number at all is answered with, `missing`
// (when not null) what an absent value is.
template <typename Settings>
struct NumberOption {
    const char* flag;
    long least;
    long most;
    long Settings::*value;
    const char* refusal;
    const char* missing = nullptr;
};

// An option with a text, which the step that uses it checks.
template <typename Settings>
struct TextOption {
    const char* flag;
    std::optional<std::string_view> Settings::*value;
    const char* missing = nullptr;  // null: an absent value is the empty text
};

// An option without a value: the setting it turns on.
template <typename Settings>
struct FlagOption {
    const char* flag;
    bool Settings::*value;
};

template <typename Settings>
struct Table {
    std::span<const NumberOption<Settings>> numbers;
    std::span<const TextOption<Settings>> texts;
    std::span<const FlagOption<Settings>> flags;
};

// How the words are cut into options.
enum class Grammar {
    // Each option is a word of its own and its value the next word.
    kWholeWords,
    // getopt_long's: besides whole words, "-sVALUE", flags run together
    // ("-wr 4"), "--name=VALUE", a long name cut to any prefix that names
    // one option only, and "--" ending the options.
    kGetopt,
};

// Why the words were refused: the line the program answers with, and, for
// a word that is no option or an option whose form is wrong, the line that
// names that word (empty otherwise).
struct Refusal {
    std::string words;
    std::string detail;
    bool unknown_word = false;  // a word that is no option (or no option's form)
};

template <typename Settings>
struct Reading {
    Settings settings;
    std::vector<std::string_view> operands;  // the words that are no option, in order
    std::optional<Refusal> refusal;
};

// What the reader found in one word (or two): which row of which kind, and
// the value's text (absent when the words ran out).
struct Found {
    enum class Kind { kNone, kNumber, kText, kFlag } kind = Kind::kNone;
    std::size_t row = 0;
    std::optional<std::string_view> value;
};

// The option kinds of a table as the non-template reader sees them.
struct Names {
    std::vector<std::string_view> numbers, texts, flags;
};

// Cuts the words, from `at` on, into the next option, an operand or a
// refusal; advances `at` past what it used. A word after "--" is an operand
// (`options_ended` says whether "--" was met). `pending` carries the rest
// of a run of short flags ("-wr") between calls.
struct Cutter {
    Cutter(Grammar g, const Names& n, std::span<const std::string_view> w)
        : grammar(g), names(n), words(w) {}

    Grammar grammar;
    const Names& names;
    std::span<const std::string_view> words;
    std::size_t at = 0;
    bool options_ended = false;
    std::string_view pending;

    bool done() const { return pending.empty() && at == words.size(); }
    // An option (kind set), an operand (kind kNone, operand set) or a refusal.
    std::optional<Refusal> next(Found& found, std::optional<std::string_view>& operand);

private:
    std::optional<Refusal> next_short(Found& found);
    std::optional<Refusal> next_long(Found& found, std::string_view word);
    void next_value(Found& found, std::string_view attached);
};

// The line getopt_long printed for an option whose value is missing; empty
// in the whole-word grammar, which never printed one.
std::string missing_detail(Grammar grammar, std::string_view flag);

template <typename Settings>
Reading<Settings> read_options(const Table<Settings>& table,
                               std::span<const std::string_view> words, Grammar grammar,
                               Settings defaults = {}) {
    Names names;
    for (const auto& o : table.numbers) names.numbers.emplace_back(o.flag);
    for (const auto& o : table.texts) names.texts.emplace_back(o.flag);
    for (const auto& o : table.flags) names.flags.emplace_back(o.flag);
    Reading<Settings> reading{std::move(defaults), {}, std::nullopt};
    Cutter cutter{grammar, names, words};
    while (!cutter.done()) {
        Found found;
        std::optional<std::string_view> operand;
        if (std::optional<Refusal> refusal = cutter.next(found, operand)) {
            reading.refusal = std::move(refusal);
            return reading;
        }
        if (operand) reading.operands.push_back(*operand);
        Settings& s = reading.settings;
        if (found.kind == Found::Kind::kFlag) s.*table.flags[found.row].value = true;
        if (found.kind == Found::Kind::kText) {
            const TextOption<Settings>& o = table.texts[found.row];
            if (!found.value && o.missing != nullptr) {
                reading.refusal = Refusal{o.missing, missing_detail(grammar, o.flag)};
                return reading;
            }
            s.*o.value = found.value.value_or(std::string_view());
        }
        if (found.kind == Found::Kind::kNumber) {
            const NumberOption<Settings>& o = table.numbers[found.row];
            const auto n =
                parse_decimal(found.value.value_or(std::string_view()),
                              static_cast<uint64_t>(o.least), static_cast<uint64_t>(o.most));
            if (!n) {
                const bool absent = !found.value;
                reading.refusal = Refusal{absent && o.missing != nullptr ? o.missing : o.refusal,
                                          absent ? missing_detail(grammar, o.flag) : std::string()};
                return reading;
            }
            s.*o.value = static_cast<long>(*n);
        }
    }
    return reading;
}

}  // namespace cli
