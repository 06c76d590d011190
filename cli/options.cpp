/*
 * Cuts a command line's words into options, operands and refusals for read_options, which first
 * turns its table into the name lists held in Names. Cutter::next looks at each word: in the
 * whole-word grammar by exact name, and in getopt's grammar by handing "--name" forms to next_long
 * and the others to next_short. next_short takes one letter of a short run per call and leaves the
 * rest in `pending` for the next call. Both reach next_value, which takes a value from the same
 * word or from the next one, and refusals carry the wording getopt_long printed.
 */
#include "cli/options.h"

#include <algorithm>
#include <utility>

namespace cli {
namespace {

// The answer to a word that names no option or an option in a wrong form;
// the detail lines keep the words getopt_long always printed.
constexpr const char* kInvalidOption = "Invalid Option";

// Sets `row` to the first position of `flag` in `flags`, and leaves it untouched when the flag is
// not there.
bool among(const std::vector<std::string_view>& flags, std::string_view flag, std::size_t& row) {
    const auto found = std::find(flags.begin(), flags.end(), flag);
    if (found == flags.end()) return false;
    row = static_cast<std::size_t>(found - flags.begin());
    return true;
}

// The row of `flag`, exactly; kNone when no option has it.
Found::Kind kind_of(const Names& names, std::string_view flag, std::size_t& row) {
    // Numbers are searched before texts and texts before flags, so a name listed twice is read as
    // the first kind found.
    if (among(names.numbers, flag, row)) return Found::Kind::kNumber;
    if (among(names.texts, flag, row)) return Found::Kind::kText;
    if (among(names.flags, flag, row)) return Found::Kind::kFlag;
    return Found::Kind::kNone;
}

// Every long flag that begins with `prefix`.
std::vector<std::string_view> long_flags_from(const Names& names, std::string_view prefix) {
    std::vector<std::string_view> named;
    for (const auto* list : {&names.numbers, &names.texts, &names.flags}) {
        for (std::string_view f : *list) {
            // Only prefix matches count here: "--wr" picks both "--write-queue" and "--writers"
            // and is so refused as ambiguous.
            if (f.starts_with("--") && f.starts_with(prefix)) named.push_back(f);
        }
    }
    return named;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

std::string missing_detail(Grammar grammar, std::string_view flag) {
    if (grammar != Grammar::kGetopt) return {};
    if (flag.starts_with("--")) return "option " + quoted(flag) + " requires an argument";
    return "option requires an argument -- " + quoted(flag.substr(1));
}

void Cutter::next_value(Found& found, std::string_view attached) {
    if (!attached.empty()) {
        found.value = attached;
    } else if (at < words.size()) {
        found.value = words[at++];
    }
}

std::optional<Refusal> Cutter::next_short(Found& found) {
    const std::string flag = std::string("-") + pending.front();
    pending.remove_prefix(1);
    found.kind = kind_of(names, flag, found.row);
    if (found.kind == Found::Kind::kNone) {
        pending = {};
        return Refusal{kInvalidOption, "invalid option -- " + quoted(flag.substr(1)), true};
    }
    if (found.kind == Found::Kind::kFlag) return std::nullopt;
    // The rest of the run is this option's value: "-r4" gives "4", while in "-wr 4" the 'r' finds
    // nothing left and takes the next word.
    next_value(found, std::exchange(pending, std::string_view()));
    return std::nullopt;
}

std::optional<Refusal> Cutter::next_long(Found& found, std::string_view word) {
    const std::size_t equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    if (found.kind = kind_of(names, name, found.row); found.kind == Found::Kind::kNone) {
        const std::vector<std::string_view> named = long_flags_from(names, name);
        if (named.empty())
            return Refusal{kInvalidOption, "unrecognized option " + quoted(word), true};
        if (named.size() > 1) {
            std::string detail = "option " + quoted(name) + " is ambiguous; possibilities:";
            for (std::string_view f : named) detail += " " + quoted(f);
            return Refusal{kInvalidOption, detail, true};
        }
        // A prefix that names one option only stands for it, as "--per" for "--per-address".
        found.kind = kind_of(names, named.front(), found.row);
    }
    if (equals == std::string_view::npos) {
        if (found.kind != Found::Kind::kFlag) next_value(found, {});
        return std::nullopt;
    }
    if (found.kind == Found::Kind::kFlag)
        return Refusal{kInvalidOption, "option " + quoted(name) + " doesn't allow an argument",
                       true};
    // "--lag=" gives an empty value that is present, so it is refused by the range message, not as
    // missing.
    found.value = word.substr(equals + 1);
    return std::nullopt;
}

std::optional<Refusal> Cutter::next(Found& found, std::optional<std::string_view>& operand) {
    if (!pending.empty()) return next_short(found);
    const std::string_view word = words[at++];
    if (grammar == Grammar::kWholeWords) {
        found.kind = kind_of(names, word, found.row);
        // A word starting with '-' that names no option is refused; any other unknown word is an
        // operand.
        if (found.kind == Found::Kind::kNone && word.starts_with('-'))
            return Refusal{"Unknown option " + std::string(word) + ".", {}, true};
        if (found.kind == Found::Kind::kNone) operand = word;
        if (found.kind != Found::Kind::kNone && found.kind != Found::Kind::kFlag)
            next_value(found, {});
        return std::nullopt;
    }
    // A lone "-" and every word after "--" are operands.
    if (options_ended || word.size() < 2 || !word.starts_with('-')) {
        operand = word;
        return std::nullopt;
    }
    if (word == "--") {
        options_ended = true;
        return std::nullopt;
    }
    if (word.starts_with("--")) return next_long(found, word);
    pending = word.substr(1);
    return next_short(found);
}

}  // namespace cli
