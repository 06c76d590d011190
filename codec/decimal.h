// The one reader of decimal numbers, for both programs' options and for the
// numbers in requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The value of `text` when it is only decimal digits (no sign, no blank, no
// suffix) and lies from `min` to `max`; nothing otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t min, uint64_t max);
