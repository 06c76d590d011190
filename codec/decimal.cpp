#include "codec/decimal.h"

#include <charconv>

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t min, uint64_t max) {
    // from_chars takes no sign and no blank; an empty text or a trailing
    // character leaves it short of the end.
    uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value < min || value > max)
        return std::nullopt;
    return value;
}
