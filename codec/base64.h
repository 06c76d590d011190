// Base64 (RFC 4648 section 4: standard alphabet, '=' padding, no line
// breaks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Writes the encoding of the `inlen` bytes at `in` to `out`, never more than
// `outlen` characters; a NUL follows when fewer than `outlen` were written.
void base64_encode(const char* in, size_t inlen, char* out, size_t outlen);

// Allocates and fills a NUL-terminated encoding in `*out` (the caller frees
// it) and returns its length. `*out` is NULL when the length overflows or the
// allocation fails; test `*out`, not the result, to tell success.
size_t base64_encode_alloc(const char* in, size_t inlen, char** out);

// The bytes that `text` encodes, when it is canonical base64: whole groups
// of four, padding only at the end, and no bits set past the last byte;
// nothing otherwise. Credentials are decoded so, and a text with two
// spellings could pass a check that compares texts.
std::optional<std::string> base64_decode(std::string_view text);
