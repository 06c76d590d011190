// MD5 and SHA-1: the published test values, agreement with the host's
// md5sum/sha1sum on every length across the block and padding boundaries,
// and the rules for counts and misuse.
#include "codec/md5.h"
#include "codec/sha1.h"
#include "host_tools.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

using codec_test::hex;
using Pieces = std::vector<std::string_view>;

// Views the text's bytes as the digest's byte type without copying them.
const md5_byte_t* md5_bytes(std::string_view text) {
    return reinterpret_cast<const md5_byte_t*>(text.data());
}

// Each piece is appended to the same state in order, so a message cut anywhere must give the
// digest of the whole; the size goes through int because md5_append takes an int count.
std::string md5_hex(const Pieces& pieces) {
    md5_state_t state;
    md5_init(&state);
    for (std::string_view piece : pieces)
        md5_append(&state, md5_bytes(piece), static_cast<int>(piece.size()));
    md5_byte_t digest[16];
    md5_finish(&state, digest);
    return hex(digest, sizeof digest);
}

// Message_Digest holds five 32-bit words; byte i comes from word i / 4, most significant byte
// first: for i = 5 that is word 1 shifted right by 16.
std::string sha1_digest_hex(const SHA1Context& context) {
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i)
        bytes[i] = static_cast<uint8_t>(context.Message_Digest[i / 4] >> (24 - 8 * (i % 4)));
    return hex(bytes, sizeof bytes);
}

void sha1_input(SHA1Context& context, std::string_view piece) {
    SHA1Input(&context, reinterpret_cast<const unsigned char*>(piece.data()),
              static_cast<unsigned int>(piece.size()));
}

// A result other than 1 gives "no digest", which matches no expected hex text, so the failure
// shows in the comparison.
std::string sha1_hex(const Pieces& pieces) {
    SHA1Context context;
    SHA1Reset(&context);
    for (std::string_view piece : pieces) sha1_input(context, piece);
    if (SHA1Result(&context) != 1) return "no digest";
    return sha1_digest_hex(context);
}

// `message` is a std::string so it can hold the million-byte case.
struct Vector {
    std::string message;
    const char* digest;
};

TEST(Md5, PublishedTestValues) {
    const Vector vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(md5_hex({v.message}), v.digest) << '"' << v.message << '"';
}

TEST(Sha1, PublishedTestValues) {
    const Vector vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(sha1_hex({v.message}), v.digest) << v.message.size() << "-byte message";
}

// Both digests against the host's programs, on random inputs of every length
// up to several blocks, whole and cut at random points.
struct Digest {
    const char* tool;
    std::string (*hex_of)(const Pieces&);
};

void PrintTo(const Digest& digest, std::ostream* os) { *os << digest.tool; }

class HostToolAgreement : public testing::TestWithParam<Digest> {};

// Lengths 0 to 300 run past four 64-byte blocks, which covers every padding position, including
// the case where the length no longer fits in the last block and spills into an extra one.
TEST_P(HostToolAgreement, EveryLengthWholeAndInPieces) {
    constexpr size_t kMaxLength = 300;  // beyond four blocks: every padding case twice over
    const auto inputs = codec_test::seeded_inputs(kMaxLength);
    const auto lines = codec_test::run_on_input_files(inputs, std::string(GetParam().tool) + " *");
    ASSERT_EQ(lines.size(), inputs.size());

    // A fixed seed makes the random cuts the same on every run, so a failing split can be
    // repeated.
    std::mt19937 rng(7);
    for (size_t n = 0; n < inputs.size(); ++n) {
        // The host tools print the hex digest, a space, then the file name; only the hex is kept.
        const std::string expected = lines[n].substr(0, lines[n].find(' '));
        EXPECT_EQ(GetParam().hex_of({inputs[n]}), expected) << n << " bytes in one piece";
        EXPECT_EQ(GetParam().hex_of(codec_test::random_pieces(inputs[n], rng)), expected)
            << n << " bytes in pieces";
    }
}

// The third argument names each instance after its tool, and PrintTo above does the same in
// failure messages.
INSTANTIATE_TEST_SUITE_P(Digests, HostToolAgreement,
                         testing::Values(Digest{"md5sum", md5_hex}, Digest{"sha1sum", sha1_hex}),
                         [](const auto& info) { return std::string(info.param.tool); });

TEST(Md5, CountOfZeroOrLessChangesNothing) {
    const std::string data(64, 'x');
    // Zero, small negatives and INT_MIN must all leave the state exactly as "abc" left it, down to
    // every byte.
    for (const int count : {0, -1, -64, INT_MIN}) {
        md5_state_t state{};
        md5_init(&state);
        md5_append(&state, md5_bytes("abc"), 3);
        const md5_state_t before = state;
        md5_append(&state, md5_bytes(data), count);
        EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0) << "count " << count;
    }
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    md5_state_t state{};
    md5_init(&state);
    // count[0] is the low word of the bit count: adding one byte, 8 bits, to 0xfffffff8 wraps it
    // to 0 and carries 1 into count[1].
    state.count[0] = 0xfffffff8;  // one byte short of 2^32 bits
    md5_append(&state, md5_bytes("a"), 1);
    EXPECT_EQ(state.count[0], 0u);
    EXPECT_EQ(state.count[1], 1u);
}

// Messages of 2^32 bits and more are out of reach of the host programs, so
// the final block is built by hand: "abc", 0x80, zeros, and a bit count of
// 2^32 + 24 in the digest's byte order.
TEST(Md5, HighWordOfTheBitCountEndsTheMessage) {
    // The state is set by hand as if 2^32 + 24 bits had been taken in, with "abc" still waiting in
    // the buffer, so md5_finish must pad it and write both words of the count.
    md5_state_t state{};
    md5_init(&state);
    std::memcpy(state.buf, "abc", 3);
    state.count[0] = 24;
    state.count[1] = 1;
    md5_byte_t digest[16];
    md5_finish(&state, digest);

    // MD5 stores the bit count little-endian in bytes 56 to 63: the low word (24) starts at byte
    // 56 and the high word (1) at byte 60.
    md5_byte_t block[64] = {'a', 'b', 'c', 0x80};
    block[56] = 24;
    block[60] = 1;
    md5_state_t expected;
    md5_init(&expected);
    md5_process(&expected, block);
    md5_byte_t expected_digest[16];
    // The digest is the four abcd words little-endian: byte i is word i / 4 shifted right by 8 *
    // (i % 4).
    for (int i = 0; i < 16; ++i)
        expected_digest[i] = static_cast<md5_byte_t>(expected.abcd[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(hex(digest, 16), hex(expected_digest, 16));
}

TEST(Sha1, HighWordOfTheBitCountEndsTheMessage) {
    SHA1Context context;
    SHA1Reset(&context);
    sha1_input(context, "abc");
    context.Length_High = 1;
    ASSERT_EQ(SHA1Result(&context), 1);

    // SHA-1 stores the count big-endian: the high word's last byte (1) is byte 59 and the low
    // word's last byte (24) is byte 63.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[59] = 1;
    block[63] = 24;
    SHA1Context expected;
    SHA1Reset(&expected);
    std::memcpy(expected.Message_Block, block, sizeof block);
    SHA1ProcessMessageBlock(&expected);
    EXPECT_EQ(sha1_digest_hex(context), sha1_digest_hex(expected));
}

// SHA-1 misuse: each case is a run of calls on one context that took in
// "abc"; every successful result must still be the digest of "abc".
struct Step {
    // `bytes` is used only by Input steps and `expected` only by Result steps.
    enum Kind { Input, Result, Reset } kind;
    std::string_view bytes = {};
    int expected = 0;  // for Result
};
Step input(std::string_view bytes) { return {Step::Input, bytes}; }
Step result(int expected) { return {Step::Result, {}, expected}; }
Step reset() { return {Step::Reset}; }

// Once a result has been taken, nonempty input makes later results return 0 and later input be
// refused, until a reset starts the context again; empty input changes nothing.
TEST(Sha1, MisuseRules) {
    const char* const abc_digest = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"second result keeps the digest", {input("abc"), result(1), result(1)}},
        {"empty input after the result is ignored",
         {input("abc"), result(1), input(""), result(1)}},
        {"empty input before data is ignored", {input(""), input("abc"), input(""), result(1)}},
        {"input after the result corrupts",
         {input("abc"), result(1), input("d"), result(0), result(0)}},
        {"corrupted context refuses input",
         {input("abc"), result(1), input("d"), input(""), input("e"), result(0)}},
        {"reset clears the corruption",
         {input("abc"), result(1), input("d"), result(0), reset(), input("abc"), result(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SHA1Context context;
        SHA1Reset(&context);
        for (const Step& step : c.steps) {
            switch (step.kind) {
                case Step::Input:
                    sha1_input(context, step.bytes);
                    break;
                case Step::Reset:
                    SHA1Reset(&context);
                    break;
                case Step::Result:
                    // A result that differs from the case ends the whole test, not just the
                    // current case.
                    ASSERT_EQ(SHA1Result(&context), step.expected);
                    if (step.expected == 1) {
                        EXPECT_EQ(sha1_digest_hex(context), abc_digest);
                    }
                    break;
            }
        }
    }
}

TEST(Sha1, MessageLengthLimit) {
    const struct {
        const char* name;
        // These are the counts in bits before "x" adds 8 more bits.
        uint32_t low, high;  // bit count before one more byte
        int expected_result;
        uint32_t low_after, high_after;
    } cases[] = {
        {"low word carries into the high word", 0xfffffff8, 0, 1, 0, 1},
        {"2^64 bits leave no digest", 0xfffffff8, 0xffffffff, 0, 0, 0},
    };
    // In the first case 0xfffffff8 + 8 wraps the low word to 0 and carries into the high word; in
    // the second both words wrap to 0, and the overflow leaves no digest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SHA1Context context;
        SHA1Reset(&context);
        context.Length_Low = c.low;
        context.Length_High = c.high;
        sha1_input(context, "x");
        EXPECT_EQ(context.Length_Low, c.low_after);
        EXPECT_EQ(context.Length_High, c.high_after);
        EXPECT_EQ(SHA1Result(&context), c.expected_result);
    }
}

}  // namespace
