/*
 * Sorts UTF-8 bytes by the ranges a lead and its second byte may take. It uses those ranges to
 * find a character cut off at a buffer's end, and to repair any bytes into valid text.
 * utf8_incomplete_tail and utf8_repair both rest on utf8_sequence_length and
 * utf8_second_byte_fits, so changing an accepted range changes the cut and the repair alike.
 */
#include "serial/utf8.h"

#include <cstring>

namespace relay {

bool utf8_is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

std::size_t utf8_sequence_length(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool utf8_second_byte_fits(uint8_t lead, uint8_t next) {
    switch (lead) {
        case 0xE0:
            return next >= 0xA0 && next <= 0xBF;
        case 0xED:
            return next >= 0x80 && next <= 0x9F;
        case 0xF0:
            return next >= 0x90 && next <= 0xBF;
        case 0xF4:
            return next >= 0x80 && next <= 0x8F;
        default:
            return utf8_is_continuation(next);
    }
}

std::size_t utf8_incomplete_tail(const char* buffer, std::size_t length) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    // A character is at most 4 bytes, so at most 3 of them can be missing.
    constexpr std::size_t kMaxIncomplete = UTF8_CHAR_MAX - 1;
    for (std::size_t tail = 1; tail <= kMaxIncomplete && tail <= length; ++tail) {
        const uint8_t b = bytes[length - tail];
        if (utf8_is_continuation(b)) continue;
        const bool incomplete = tail < utf8_sequence_length(b) &&
                                (tail == 1 || utf8_second_byte_fits(b, bytes[length - tail + 1]));
        // The first byte that is not a continuation decides. ASCII, or a lead whose character is
        // already whole, gives 0. With E2 82 at the end, 82 is skipped and E2 needs 3; 2 < 3 and
        // 82 fits, so 2 bytes are held back. With E0 80 the answer is 0, since no later byte can
        // make that valid.
        return incomplete ? tail : 0;
    }
    // Trailing continuation bytes with no lead in reach have nothing to wait for.
    return 0;
}

namespace {

// Bytes of the well-formed start of a character at `at` (at most the whole
// character): 1 for a byte that starts none.
std::size_t well_formed_prefix(const uint8_t* at, std::size_t left, std::size_t need) {
    std::size_t have = 1;
    // Only the second byte gets the lead's own range check; later bytes need only be
    // continuations. So F0 90 80 41 gives 3 against a need of 4, and the caller replaces those 3
    // bytes with one U+FFFD.
    if (have < need && have < left && utf8_second_byte_fits(at[0], at[1])) {
        ++have;
        while (have < need && have < left && utf8_is_continuation(at[have])) ++have;
    }
    return have;
}

}  // namespace

std::size_t utf8_repair(const char* in, std::size_t len, char* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(in);
    std::size_t written = 0;
    for (std::size_t i = 0; i < len;) {
        if (bytes[i] < 0x80) {
            out[written++] = in[i++];
            continue;
        }
        const std::size_t need = utf8_sequence_length(bytes[i]);
        // A need of 0 covers stray continuation bytes and leads that never occur; each such byte
        // becomes one replacement.
        const std::size_t have = need == 0 ? 1 : well_formed_prefix(bytes + i, len - i, need);
        if (have == need) {
            std::memcpy(out + written, in + i, have);
            written += have;
        } else {
            std::memcpy(out + written, UTF8_REPLACEMENT, UTF8_REPLACEMENT_LEN);
            written += UTF8_REPLACEMENT_LEN;
        }
        // Advancing by the well-formed prefix rather than by `need` lets the byte that broke a
        // sequence start the next one.
        i += have;
    }
    return written;
}

}  // namespace relay
