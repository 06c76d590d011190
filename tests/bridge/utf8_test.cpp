// The repair of serial bytes into text a browser accepts: valid UTF-8 passes
// byte for byte, every ill-formed sequence becomes U+FFFD exactly where a
// browser's decoder would put one. Python's "replace" handler follows the same
// rule, so it serves as the independent reference.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial/utf8.h"

namespace {

using namespace relay;

// UTF8_REPAIR_GROWTH is the most output bytes one input byte can become, so the buffer is large
// enough; it is then cut to the length utf8_repair returns.
std::string repaired(const std::string& in) {
    std::string out(in.size() * UTF8_REPAIR_GROWTH, '\0');
    out.resize(utf8_repair(in.data(), in.size(), out.data()));
    return out;
}

const std::string kFffd = UTF8_REPLACEMENT;

struct RepairCase {
    const char* label;
    std::string in;
    std::string out;
};

// A sequence that was valid so far but is cut short, such as E2 82 before A, becomes one
// replacement. Bytes that no valid character could contain, such as each byte of E0 80 80, become
// one replacement each.
TEST(Utf8Repair, ValidTextPassesAndEachIllFormedSequenceBecomesOneReplacement) {
    using namespace std::string_literals;
    const RepairCase cases[] = {
        {"empty", "", ""},
        {"ASCII with NUL and DEL", "T=21\0C\x7F"s, "T=21\0C\x7F"s},
        {"degree sign in UTF-8",
         "21\xC2\xB0"
         "C",
         "21\xC2\xB0"
         "C"},
        {"three- and four-byte characters", "\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest scalar values", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {"Latin-1 degree sign",
         "21\xB0"
         "C",
         "21" + kFffd + "C"},
        {"0xFF, the hybi-00 end byte",
         "a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"lone continuation bytes", "\x80\xBF", kFffd + kFffd},
        {"overlong two-byte lead", "\xC0\x80", kFffd + kFffd},
        {"overlong three-byte form", "\xE0\x80\x80", kFffd + kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"lead never in UTF-8", "\xF5\x80", kFffd + kFffd},
        {"cut character at the end", "ab\xE2\x82", "ab" + kFffd},
        {"cut four-byte character at the end", "\xF0\x9F\x98", kFffd},
        {"cut character before ASCII",
         "\xE2\x82"
         "A",
         kFffd + "A"},
        {"cut character before another lead", "\xE2\xC2\xB0", kFffd + "\xC2\xB0"},
        {"every byte of a bad lead run", "\xC2\xC2\xC2", kFffd + kFffd + kFffd},
    };
    for (const RepairCase& c : cases) EXPECT_EQ(repaired(c.in), c.out) << c.label;
}

// Every 0xFF becomes a whole replacement, so 1024 of them reach the largest growth and fill the
// buffer that repaired sizes.
TEST(Utf8Repair, TheWorstInputFillsExactlyTheGrowthBound) {
    const std::string worst(1024, '\xFF');
    EXPECT_EQ(repaired(worst).size(), worst.size() * UTF8_REPAIR_GROWTH);
}

// Two lowercase digits per byte, the same form Python's bytes.hex() writes, so each line can be
// compared as a plain string.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (const unsigned char b : bytes) {
        h += digits[b >> 4];
        h += digits[b & 15];
    }
    return h;
}

// Every input of one and two bytes, and every input of three and four bytes
// over the bytes where the rules change (range ends, special leads).
std::vector<std::string> inputs_at_the_rules_edges() {
    std::vector<std::string> inputs;
    // 256 one-byte inputs and 65536 two-byte inputs, covering every value.
    for (int a = 0; a < 256; ++a) {
        inputs.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b)
            inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // The 22 edge bytes give 22^3 = 10648 three-byte inputs and 22^4 = 234256 four-byte inputs.
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                   0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                   0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    for (const unsigned char a : edges) {
        for (const unsigned char b : edges) {
            for (const unsigned char c : edges) {
                inputs.push_back(
                    {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                for (const unsigned char d : edges) {
                    inputs.push_back({static_cast<char>(a), static_cast<char>(b),
                                      static_cast<char>(c), static_cast<char>(d)});
                }
            }
        }
    }
    return inputs;
}

TEST(Utf8Repair, AgreesWithPythonsReplaceHandlerAtEveryEdgeOfTheRules) {
    constexpr const char* kPython = "/usr/bin/python3";
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    // mkdtemp replaces the X's in place, so dir then holds the new directory's name.
    char dir[] = "/tmp/utf8_repair_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in_path = std::string(dir) + "/in", out_path = std::string(dir) + "/out";
    const std::vector<std::string> inputs = inputs_at_the_rules_edges();
    {
        std::ofstream in(in_path);
        // One input per line in hex, so newlines, NULs and high bytes come through the file
        // intact.
        for (const std::string& s : inputs) in << hex(s) << '\n';
    }
    // Python decodes each line with the "replace" handler and prints the result's hex, one line
    // per input and in the same order.
    const std::string command =
        std::string(kPython) +
        " -c 'import sys\nfor l in open(sys.argv[1]):\n"
        " print(bytes.fromhex(l.strip()).decode(\"utf-8\",\"replace\").encode().hex())' " +
        in_path + " > " + out_path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream out(out_path);
    std::string expected;
    size_t mismatches = 0;
    for (const std::string& s : inputs) {
        ASSERT_TRUE(std::getline(out, expected)) << "the reference stopped early";
        // Every mismatch is counted, but only the first ten are reported.
        if (hex(repaired(s)) != expected && ++mismatches <= 10) {
            ADD_FAILURE() << "input " << hex(s) << ": got " << hex(repaired(s)) << ", reference "
                          << expected;
        }
    }
    // The files go first, because rmdir removes only an empty directory.
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
    rmdir(dir);
}

}  // namespace
