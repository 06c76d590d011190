#include "codec/base64.h"

#include <cstdint>
#include <cstdlib>

namespace {

// RFC 4648 table 1: the character for each 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof kAlphabet - 1 == 64, "one character per 6-bit value");

constexpr char kPad = '=';
constexpr uint32_t kSixBits = 63;
constexpr size_t kGroupBytes = 3;  // three input bytes ...
constexpr size_t kGroupChars = 4;  // ... become four characters
constexpr int kNotInAlphabet = -1;

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kNotInAlphabet;
}

}  // namespace

void base64_encode(const char* in, size_t inlen, char* out, size_t outlen) {
    // Bytes are read as unsigned values: plain char is signed on some hosts.
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    size_t written = 0;
    while (inlen > 0 && written < outlen) {
        const uint32_t b0 = bytes[0];
        const uint32_t b1 = inlen > 1 ? bytes[1] : 0;
        const uint32_t b2 = inlen > 2 ? bytes[2] : 0;
        const char group[kGroupChars] = {
            kAlphabet[b0 >> 2],
            kAlphabet[((b0 << 4) + (b1 >> 4)) & kSixBits],
            inlen > 1 ? kAlphabet[((b1 << 2) + (b2 >> 6)) & kSixBits] : kPad,
            inlen > 2 ? kAlphabet[b2 & kSixBits] : kPad,
        };
        // The budget may end inside a group: callers rely on never getting
        // more than `outlen` characters.
        for (size_t i = 0; i < kGroupChars && written < outlen; ++i) out[written++] = group[i];
        const size_t taken = inlen < kGroupBytes ? inlen : kGroupBytes;
        bytes += taken;
        inlen -= taken;
    }
    if (written < outlen) out[written] = '\0';
}

size_t base64_encode_alloc(const char* in, size_t inlen, char** out) {
    // Wraps around for huge inputs. An encoding is never shorter than its
    // input, so a length below `inlen` can only come from a wrap.
    const size_t outlen = 1 + kGroupChars * ((inlen + kGroupBytes - 1) / kGroupBytes);
    if (inlen > outlen) {
        *out = nullptr;
        return 0;
    }
    *out = static_cast<char*>(malloc(outlen));
    if (*out == nullptr) return outlen;
    base64_encode(in, inlen, *out, outlen);
    return outlen - 1;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % kGroupChars != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / kGroupChars * kGroupBytes);
    for (size_t at = 0; at < text.size(); at += kGroupChars) {
        const std::string_view group = text.substr(at, kGroupChars);
        const bool last = at + kGroupChars == text.size();
        // Two characters at least carry a byte; padding fills the rest.
        const size_t pads = last ? (group[3] == kPad) + (group[3] == kPad && group[2] == kPad) : 0;
        uint32_t bits = 0;
        for (size_t i = 0; i < kGroupChars - pads; ++i) {
            const int v = value_of(group[i]);
            if (v == kNotInAlphabet) return std::nullopt;
            bits = (bits << 6) | static_cast<uint32_t>(v);
        }
        bits <<= 6 * pads;
        const uint32_t spare_mask = pads == 2 ? 0xFFFF : pads == 1 ? 0xFF : 0;
        if ((bits & spare_mask) != 0) return std::nullopt;
        const char bytes[kGroupBytes] = {static_cast<char>(bits >> 16),
                                         static_cast<char>(bits >> 8), static_cast<char>(bits)};
        out.append(bytes, kGroupBytes - pads);
    }
    return out;
}
