// The one reader of decimal numbers, for both programs' options and for the
// numbers in requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The value of `text` when it is only decimal digits (no sign, no blank, no
// suffix) and lies from `min` to `max`; nothing otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t min, uint64_t max);

// The number at the start of `text` as C's strtol reads it in base 10:
// blanks, an optional sign, digits, and whatever follows ignored; clamped to
// 64 bits, and 0 when there are no digits. For the values whose trailing
// text has always been tolerated (the relay's port and rate, the version of
// an upgrade request).
int64_t leading_decimal(std::string_view text);
