// UTF-8 as browsers read it: the structure of a character's bytes, and the
// repair that makes any bytes a valid text the way a browser's decoder would.
#pragma once

#include <cstddef>
#include <cstdint>

namespace relay {

// Bytes a character may take.
constexpr std::size_t UTF8_CHAR_MAX = 4;

// The replacement character U+FFFD, encoded: what stands for each ill-formed
// sequence in a repaired text.
constexpr char UTF8_REPLACEMENT[] = "\xEF\xBF\xBD";
constexpr std::size_t UTF8_REPLACEMENT_LEN = sizeof UTF8_REPLACEMENT - 1;

// A repaired text is at most this many times longer than its input: one
// ill-formed byte becomes the three bytes of U+FFFD.
constexpr std::size_t UTF8_REPAIR_GROWTH = UTF8_REPLACEMENT_LEN;

// Length of the character that `lead` starts (2 to 4); 0 for ASCII,
// continuation bytes and bytes that never occur in UTF-8 (C0, C1, F5 to FF).
std::size_t utf8_sequence_length(uint8_t lead);

// Whether `next` may follow `lead` as its second byte: four leads allow only
// part of the continuation range, the rest would be overlong forms,
// surrogates or values beyond U+10FFFF.
bool utf8_second_byte_fits(uint8_t lead, uint8_t next);

bool utf8_is_continuation(uint8_t b);

// Number of trailing bytes of buffer[0, length) that are the start of a UTF-8
// character whose continuation bytes have not all arrived (0 to 3). Anything
// that can no longer become a valid character counts as complete.
std::size_t utf8_incomplete_tail(const char* buffer, std::size_t length);

// Copies `in` to `out`, replacing each ill-formed sequence (its maximal
// well-formed start, or one byte) with U+FFFD, exactly as the WHATWG decoder
// and Python's "replace" handler do; valid UTF-8 comes out byte for byte.
// `out` must hold UTF8_REPAIR_GROWTH * len bytes. Returns the bytes written.
std::size_t utf8_repair(const char* in, std::size_t len, char* out);

}  // namespace relay
