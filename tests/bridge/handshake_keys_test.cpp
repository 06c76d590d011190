// Key numbers and the challenge of the older (hybi-00) handshake.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "case_name.h"
#include "websocket/Handshake.h"

namespace {

using namespace relay;

// One parameterized case: a key value as a handshake header would carry it, and the number
// generateKey should derive from it, where 0 marks a rejected key.
struct KeyCase {
    const char* name;
    std::string_view value;
    uint32_t expected;
};

// Lets gtest print a failing case by its name instead of its raw key bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class GenerateKey : public testing::TestWithParam<KeyCase> {};

TEST_P(GenerateKey, DerivesTheKeyNumber) {
    const KeyCase& c = GetParam();
    // A buffer of exactly the value's size: reading past it is caught by ASan.
    const std::string value(c.value);
    // The digits form one number, which is divided by the count of spaces: "1 2  " gives 12 over
    // three spaces, so 4, while "1 7  " gives 17, which three does not divide, so 0.
    EXPECT_EQ(generateKey(value.data(), static_cast<int>(value.size())), c.expected);
}

// Besides the two draft keys, the cases reject keys with no space, tabs only, a zero number, no
// digits, or a number above 32 bits, and keep the 32-bit maximum when it divides.
INSTANTIATE_TEST_SUITE_P(
    Values, GenerateKey,
    testing::Values(
        KeyCase{"DraftKey1", "18x 6]8vM;54 *(5:  {   U1]8  z [  8", 155712099u},
        KeyCase{"DraftKey2", "1_ tx7X d  <  nw  334J702) 7]o}` 0", 173347027u},
        KeyCase{"OneSpaceKeepsTheNumber", "12 34", 1234u}, KeyCase{"DividedBySpaces", "1 2  ", 4u},
        KeyCase{"NoSpace", "1234", 0u}, KeyCase{"TabsAreNotSpaces", "12\t34\t", 0u},
        KeyCase{"TabsBesideOneSpace", "1\t2 ", 12u}, KeyCase{"NotAMultiple", "1 7  ", 0u},
        KeyCase{"ZeroIsInvalid", "0 0", 0u}, KeyCase{"NoDigits", "a b", 0u},
        KeyCase{"LargestNumber", "4294967295     ", 858993459u},
        KeyCase{"LargestNumberOneSpace", "4294967295 ", 4294967295u},
        KeyCase{"LeadingZeros", "0000000000004294967295 ", 4294967295u},
        KeyCase{"JustAbove32Bits", "4294967296 ", 0u},
        // 2^32 * 5 + 5 would wrap to 5, a multiple of five spaces.
        KeyCase{"WouldWrapToAMultiple", "21474836485     ", 0u},
        KeyCase{"FarAbove32Bits", "99999999999999999999999999 ", 0u}, KeyCase{"Empty", "", 0u}),
    board_test::CaseName());

TEST(GenerateKeyLength, ReadsOnlyTheGivenCharacters) {
    const char value[] = "12 34";
    EXPECT_EQ(generateKey(value, 2), 0u);  // "12": no space yet
    // The first four characters "12 3" read as 123 over one space, so the final "4" is never seen.
    EXPECT_EQ(generateKey(value, 4), 123u);
}

// The quotient comes back only when y is positive and divides x exactly: 12 / 5 and 4294967295 / 2
// leave remainders, and a y of zero or below yields 0.
TEST(IsIntergralMultiple, QuotientOnlyForExactMultiples) {
    struct Case {
        uint32_t x;
        int y;
        uint32_t expected;
    };
    for (const Case& c : {Case{12, 1, 12}, Case{12, 4, 3}, Case{12, 5, 0}, Case{0, 3, 0},
                          Case{4294967295u, 5, 858993459u}, Case{4294967295u, 2, 0}, Case{12, 0, 0},
                          Case{12, -3, 0}}) {
        EXPECT_EQ(isIntergralMultiple(c.x, c.y), c.expected) << c.x << " / " << c.y;
    }
}

// 16 challenge bytes plus one guard byte that must stay untouched.
using Challenge = std::array<unsigned char, 17>;

Challenge challengeOf(uint32_t key1, uint32_t key2, const char* key3) {
    Challenge out;
    // Every byte starts as 0x55 so any byte concate does not write, above all the seventeenth
    // guard byte, stays recognizable.
    out.fill(0x55);
    concate(key1, key2, key3, reinterpret_cast<char*>(out.data()));
    return out;
}

// Key 1 lands as 00 00 00 01 in the first four bytes even on a little-endian host.
TEST(Concate, KeyNumbersAreBigEndianWhateverTheHost) {
    EXPECT_EQ(challengeOf(1, 0x0A0B0C0D, "Tm[K T2u"),
              (Challenge{0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D, 'T', 'm', '[', 'K', ' ', 'T', '2', 'u',
                         0x55}));
    EXPECT_EQ(challengeOf(0xF1E2D3C4, 0xFFFFFFFF, "12345678"),
              (Challenge{0xF1, 0xE2, 0xD3, 0xC4, 0xFF, 0xFF, 0xFF, 0xFF, '1', '2', '3', '4', '5',
                         '6', '7', '8', 0x55}));
}

TEST(Concate, Key3StopsAtItsZeroByteAndAtEightBytes) {
    // Bytes after key3's zero byte come out as zeros rather than staying 0x55, so all 16 challenge
    // bytes are written, and a ninth key3 character is dropped.
    EXPECT_EQ(challengeOf(1, 2, "ab\0cdefg"),
              (Challenge{0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0x55}));
    EXPECT_EQ(challengeOf(1, 2, ""),
              (Challenge{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x55}));
    EXPECT_EQ(challengeOf(1, 2, "123456789"),
              (Challenge{0, 0, 0, 1, 0, 0, 0, 2, '1', '2', '3', '4', '5', '6', '7', '8', 0x55}));
}

}  // namespace
