#include <gtest/gtest.h>

#include <optional>

#include "codec/decimal.h"

namespace {

struct DecimalCase {
    const char* text;
    std::optional<uint64_t> value;  // within 1..4096
};

const DecimalCase kDecimals[] = {
    {"1", 1},
    {"4096", 4096},
    {"0042", 42},
    {"0", std::nullopt},
    {"4097", std::nullopt},
    {"", std::nullopt},
    {"-1", std::nullopt},
    {"+1", std::nullopt},
    {" 1", std::nullopt},
    {"1 ", std::nullopt},
    {"12x", std::nullopt},
    {"0x10", std::nullopt},
    {"99999999999999999999999", std::nullopt},  // beyond 64 bits
};

TEST(Decimal, TakesOnlyDigitsWithinTheRange) {
    for (const DecimalCase& c : kDecimals) {
        EXPECT_EQ(parse_decimal(c.text, 1, 4096), c.value) << '"' << c.text << '"';
    }
}

TEST(Decimal, ReadsNoFurtherThanTheViewEnds) {
    // A view into a longer text: the digits after it are not part of it.
    const std::string_view text = std::string_view("1234").substr(0, 2);
    EXPECT_EQ(parse_decimal(text, 0, UINT64_MAX), 12u);
}

}  // namespace
