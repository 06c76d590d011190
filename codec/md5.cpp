#include "codec/md5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace {

constexpr md5_word_t kBlockBytes = 64;
constexpr int kWordsPerBlock = 16;
constexpr int kSteps = 64;
constexpr int kStepsPerRound = 16;
constexpr int kLengthBytes = 8;  // the bit count that ends the padded message
constexpr int kDigestWords = 4;

// Initial chaining values A, B, C, D (RFC 1321 section 3.3).
constexpr md5_word_t kInitialAbcd[kDigestWords] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// T[i] = floor(2^32 * |sin(i + 1)|) (RFC 1321 section 3.4).
constexpr md5_word_t kSine[kSteps] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round, repeating within the round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Words are assembled byte by byte so that the digest is the same on hosts
// of either byte order.
md5_word_t load_le(const md5_byte_t* p) {
    return md5_word_t{p[0]} | md5_word_t{p[1]} << 8 | md5_word_t{p[2]} << 16 |
           md5_word_t{p[3]} << 24;
}

void store_le(md5_byte_t* p, md5_word_t w) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<md5_byte_t>(w >> (8 * i));
}

}  // namespace

void md5_init(md5_state_t* pms) {
    pms->count[0] = pms->count[1] = 0;
    std::copy(std::begin(kInitialAbcd), std::end(kInitialAbcd), pms->abcd);
}

void md5_process(md5_state_t* pms, const md5_byte_t* data) {
    md5_word_t x[kWordsPerBlock];
    for (int i = 0; i < kWordsPerBlock; ++i) x[i] = load_le(data + 4 * i);

    md5_word_t a = pms->abcd[0], b = pms->abcd[1], c = pms->abcd[2], d = pms->abcd[3];
    for (int i = 0; i < kSteps; ++i) {
        const int round = i / kStepsPerRound;
        md5_word_t f;
        int k;  // which message word this step mixes in
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % kWordsPerBlock;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % kWordsPerBlock;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % kWordsPerBlock;
                break;
        }
        const md5_word_t mixed = std::rotl(a + f + x[k] + kSine[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b += mixed;
    }
    pms->abcd[0] += a;
    pms->abcd[1] += b;
    pms->abcd[2] += c;
    pms->abcd[3] += d;
}

void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes) {
    if (nbytes <= 0) return;
    const auto count = static_cast<md5_word_t>(nbytes);
    const md5_word_t offset = (pms->count[0] >> 3) % kBlockBytes;

    // 64-bit bit count in two words: the bits shifted out of the low word,
    // then the carry of its addition.
    const md5_word_t nbits = count << 3;
    pms->count[1] += count >> 29;
    pms->count[0] += nbits;
    if (pms->count[0] < nbits) pms->count[1]++;

    md5_word_t left = count;
    if (offset != 0) {
        const md5_word_t copied = std::min(left, kBlockBytes - offset);
        std::memcpy(pms->buf + offset, data, copied);
        if (offset + copied < kBlockBytes) return;
        md5_process(pms, pms->buf);
        data += copied;
        left -= copied;
    }
    for (; left >= kBlockBytes; data += kBlockBytes, left -= kBlockBytes) md5_process(pms, data);
    if (left > 0) std::memcpy(pms->buf, data, left);
}

void md5_finish(md5_state_t* pms, md5_byte_t digest[16]) {
    static constexpr md5_byte_t kPadding[kBlockBytes] = {0x80};
    constexpr md5_word_t kLengthOffset = kBlockBytes - kLengthBytes;

    md5_byte_t length[kLengthBytes];
    store_le(length, pms->count[0]);
    store_le(length + 4, pms->count[1]);

    // Pad to 56 bytes modulo 64 with at least the 0x80 byte; the count then
    // completes the last block.
    const md5_word_t buffered = (pms->count[0] >> 3) % kBlockBytes;
    const md5_word_t padding = (kLengthOffset - 1 - buffered) % kBlockBytes + 1;
    md5_append(pms, kPadding, static_cast<int>(padding));
    md5_append(pms, length, kLengthBytes);

    for (int i = 0; i < kDigestWords; ++i) store_le(digest + 4 * i, pms->abcd[i]);
}
