// Base64 encoding (RFC 4648 section 4: standard alphabet, '=' padding, no
// line breaks). Encoding only: nothing in the board software decodes.
#pragma once

#include <cstddef>

// Writes the encoding of the `inlen` bytes at `in` to `out`, never more than
// `outlen` characters; a NUL follows when fewer than `outlen` were written.
void base64_encode(const char* in, size_t inlen, char* out, size_t outlen);

// Allocates and fills a NUL-terminated encoding in `*out` (the caller frees
// it) and returns its length. `*out` is NULL when the length overflows or the
// allocation fails; test `*out`, not the result, to tell success.
size_t base64_encode_alloc(const char* in, size_t inlen, char** out);
