/*
 * Computes a SHA-1 digest incrementally. SHA1Reset loads H0..H4 and clears the bit count and
 * flags. SHA1Input packs bytes into the 64-byte block and compresses each full block. SHA1Result
 * pads the message once and leaves the digest in Message_Digest. Every function shares the
 * context: Message_Block_Index, the 64-bit bit count split over two words, and the Computed and
 * Corrupted flags, which turn any input after the result, or past the length limit, into a failed
 * result. Calls run Reset, then any number of Inputs, then Result.
 */
#include "codec/sha1.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace {

constexpr int32_t kBlockBytes = 64;
constexpr int32_t kLengthOffset = 56;  // the last block ends with the 8-byte bit count
constexpr int kBlockWords = 16;
constexpr int kScheduleWords = 80;
constexpr int kStepsPerRound = 20;
constexpr int kDigestWords = 5;

// H0..H4 and the round constants K of FIPS 180-1.
constexpr uint32_t kInitialDigest[kDigestWords] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                                   0xC3D2E1F0};
constexpr uint32_t kRoundConstant[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// Assembled byte by byte, so the word is big-endian on hosts of either byte order.
uint32_t load_be(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void store_be(uint8_t* p, uint32_t w) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(w >> (24 - 8 * i));
}

}  // namespace

void SHA1Reset(SHA1Context* context) {
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Message_Block_Index = 0;
    std::copy(std::begin(kInitialDigest), std::end(kInitialDigest), context->Message_Digest);
    context->Computed = 0;
    context->Corrupted = 0;
}

void SHA1Input(SHA1Context* context, const unsigned char* message_array, unsigned int length) {
    if (length == 0) return;
    // A finished or broken digest must not silently absorb more data.
    if (context->Computed || context->Corrupted) {
        context->Corrupted = 1;
        return;
    }
    // Stops at the byte that overflows the count, so later bytes are neither buffered nor counted.
    for (unsigned int i = 0; i < length && !context->Corrupted; ++i) {
        context->Message_Block[context->Message_Block_Index++] = message_array[i];
        context->Length_Low += 8;
        // The bit count is 64 bits wide; a longer message has no valid digest.
        if (context->Length_Low == 0 && ++context->Length_High == 0) context->Corrupted = 1;
        // The compression resets Message_Block_Index to 0, so the index stays within 0..63 between
        // calls.
        if (context->Message_Block_Index == kBlockBytes) SHA1ProcessMessageBlock(context);
    }
}

void SHA1ProcessMessageBlock(SHA1Context* context) {
    uint32_t w[kScheduleWords];
    for (int t = 0; t < kBlockWords; ++t) w[t] = load_be(context->Message_Block + 4 * t);
    // Each schedule word mixes four earlier ones, e.g. w[16] = rotl(w[13] ^ w[8] ^ w[2] ^ w[0],
    // 1).
    for (int t = kBlockWords; t < kScheduleWords; ++t)
        w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = context->Message_Digest[0], b = context->Message_Digest[1],
             c = context->Message_Digest[2], d = context->Message_Digest[3],
             e = context->Message_Digest[4];
    for (int t = 0; t < kScheduleWords; ++t) {
        // Rounds of 20 steps: t 0..19 choose, 20..39 parity, 40..59 majority, 60..79 parity again;
        // the same index picks the round constant.
        const int round = t / kStepsPerRound;
        uint32_t f;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                break;
            case 2:
                f = (b & c) | (b & d) | (c & d);
                break;
            default:
                f = b ^ c ^ d;
                break;  // rounds 1 and 3
        }
        const uint32_t temp = std::rotl(a, 5) + f + e + w[t] + kRoundConstant[round];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = temp;
    }
    context->Message_Digest[0] += a;
    context->Message_Digest[1] += b;
    context->Message_Digest[2] += c;
    context->Message_Digest[3] += d;
    context->Message_Digest[4] += e;
    // Padding relies on this reset: after an extra block it fills zeros from offset 0.
    context->Message_Block_Index = 0;
}

void SHA1PadMessage(SHA1Context* context) {
    uint8_t* const block = context->Message_Block;
    // Without room for the 0x80 byte and the count, the count goes into one
    // more block of zeros.
    const bool count_fits = context->Message_Block_Index < kLengthOffset;
    block[context->Message_Block_Index++] = 0x80;
    if (!count_fits) {
        std::fill(block + context->Message_Block_Index, block + kBlockBytes, 0);
        SHA1ProcessMessageBlock(context);
    }
    std::fill(block + context->Message_Block_Index, block + kLengthOffset, 0);
    // High word first, each word big-endian, so the whole 64-bit bit count is big-endian.
    store_be(block + kLengthOffset, context->Length_High);
    store_be(block + kLengthOffset + 4, context->Length_Low);
    SHA1ProcessMessageBlock(context);
}

int SHA1Result(SHA1Context* context) {
    if (context->Corrupted) return 0;
    // A second call must not pad again: it returns the digest that stands.
    if (!context->Computed) {
        SHA1PadMessage(context);
        context->Computed = 1;
    }
    return 1;
}
