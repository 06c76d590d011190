// MD5 message digest (RFC 1321), incremental.
#pragma once

#include <cstdint>

typedef uint8_t md5_byte_t;
typedef uint32_t md5_word_t;

typedef struct md5_state_s {
    md5_word_t count[2];  // message length in bits, low word first
    md5_word_t abcd[4];   // chaining values A, B, C, D
    md5_byte_t buf[64];   // the incomplete block
} md5_state_t;

void md5_init(md5_state_t* pms);
// A count of 0 or less is ignored.
void md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes);
void md5_finish(md5_state_t* pms, md5_byte_t digest[16]);
// Compresses one 64-byte block; for md5_append's use.
void md5_process(md5_state_t* pms, const md5_byte_t* data);
