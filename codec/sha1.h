// SHA-1 message digest (FIPS 180-1), incremental.
#pragma once

#include <cstdint>

typedef struct SHA1Context {
    uint32_t Message_Digest[5];  // H0..H4; the digest after SHA1Result
    uint32_t Length_Low;         // message length in bits, low word
    uint32_t Length_High;        // message length in bits, high word
    uint8_t Message_Block[64];   // the block being filled
    int32_t Message_Block_Index;
    int32_t Computed;   // padding applied, digest stands
    int32_t Corrupted;  // misused or overflowed: no valid digest
} SHA1Context;

void SHA1Reset(SHA1Context* context);
void SHA1Input(SHA1Context* context, const unsigned char* message_array, unsigned int length);
// 1 when Message_Digest holds the digest, 0 when the context is corrupted.
int SHA1Result(SHA1Context* context);
void SHA1ProcessMessageBlock(SHA1Context* context);
void SHA1PadMessage(SHA1Context* context);
