/*
 * Reads decimal numbers in two ways on top of std::from_chars: parse_decimal strictly, refusing
 * anything but digits in range, and leading_decimal loosely, as strtol would. Both share
 * read_digits, which reports a value past 64 bits as saturated instead of letting it wrap.
 */
#include "codec/decimal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace {

// The digits at the start of `text`: how many there are, and their value,
// saturated at the largest 64-bit number when it is larger.
struct Digits {
    size_t count;
    uint64_t value;
    bool saturated;
};

Digits read_digits(std::string_view text) {
    uint64_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const auto count = static_cast<size_t>(stop - text.data());
    if (count > 0 && text[0] == '-') return {0, 0, false};  // from_chars would take a sign
    const bool saturated = error == std::errc::result_out_of_range;
    return {count, saturated ? std::numeric_limits<uint64_t>::max() : value, saturated};
}

}  // namespace

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t min, uint64_t max) {
    const Digits digits = read_digits(text);
    // Empty text, a sign, a blank or a suffix such as "12k" leave count different from the size
    // and are refused; a saturated value is refused even when max is the largest.
    if (digits.count == 0 || digits.count != text.size() || digits.saturated ||
        digits.value < min || digits.value > max)
        return std::nullopt;
    return digits.value;
}

int64_t leading_decimal(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    const Digits digits = read_digits(text.substr(at));
    constexpr uint64_t kMost = std::numeric_limits<int64_t>::max();
    // The magnitude may be 2^63, the most negative value; anything larger also clamps to the
    // minimum.
    if (negative)
        return digits.value > kMost ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(digits.value);
    // For example, "  +42abc" skips the blanks and the sign and gives 42, and "x" gives 0.
    return static_cast<int64_t>(std::min(digits.value, kMost));
}
