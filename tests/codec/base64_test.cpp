// Base64: published and high-byte values, the output budget, the allocating
// variant's failure rules, and agreement with independent references.
#include "codec/base64.h"
#include "host_tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// One case asks for more memory than any machine has; the sanitizer must
// answer NULL as the C library does rather than stop the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using namespace std::string_view_literals;

size_t encoded_length(size_t n) { return 4 * ((n + 2) / 3); }

// Encodes with room for the terminator and checks that it was written.
std::string encode(std::string_view in) {
    std::string out(encoded_length(in.size()) + 1, '#');
    base64_encode(in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(out.back(), '\0') << "no terminator";
    out.pop_back();
    return out;
}

// The allocating variant; checks its result against the text it made.
std::string encode_alloc(std::string_view in) {
    char* out = nullptr;
    const size_t length = base64_encode_alloc(in.data(), in.size(), &out);
    if (out == nullptr) {
        ADD_FAILURE() << "allocation refused for " << in.size() << " bytes";
        return {};
    }
    std::string text(out);
    free(out);
    EXPECT_EQ(length, text.size());
    return text;
}

TEST(Base64, PublishedAndHighByteValues) {
    const struct {
        std::string_view in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        // Bytes of 128 and above count by their unsigned value.
        {"\x80", "gA=="},
        {"\xff", "/w=="},
        {"\xfb\xff", "+/8="},
        {"\xff\xfe\xfd", "//79"},
        {"\x00\x00\x00\x80"sv, "AAAAgA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.in), c.out) << c.in.size() << " bytes";
        EXPECT_EQ(encode_alloc(c.in), c.out) << c.in.size() << " bytes";
    }
}

TEST(Base64, OutputBudgetIsNeverExceeded) {
    constexpr char kUntouched = '#';
    const std::string_view inputs[] = {"f", "fo", "foo", "foobar", "\xff\xfe\xfd\xfc\xfb"};
    for (std::string_view in : inputs) {
        const std::string full = encode(in);
        for (size_t outlen = 0; outlen <= full.size() + 2; ++outlen) {
            SCOPED_TRACE(testing::Message() << full << " with outlen " << outlen);
            std::string out(full.size() + 4, kUntouched);
            base64_encode(in.data(), in.size(), out.data(), outlen);

            const size_t written = std::min(outlen, full.size());
            EXPECT_EQ(out.substr(0, written), full.substr(0, written));
            // A terminator only when the budget has room left after the text.
            size_t untouched_from = written;
            if (outlen > full.size()) {
                EXPECT_EQ(out[untouched_from++], '\0');
            }
            EXPECT_EQ(out.find_first_not_of(kUntouched, untouched_from), std::string::npos);
        }
    }
}

TEST(Base64Alloc, EmptyInputGivesAnEmptyText) {
    char* out = nullptr;
    EXPECT_EQ(base64_encode_alloc("", 0, &out), 0u);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
    free(out);
}

TEST(Base64Alloc, HugeLengthsFailWithoutReadingTheInput) {
    // The largest input whose encoded length plus terminator still fits in
    // size_t; no allocator can provide that much.
    constexpr size_t kGroups = (SIZE_MAX - 1) / 4;
    constexpr size_t kLargest = 3 * kGroups;
    const struct {
        const char* name;
        size_t inlen;
        size_t expected;
    } cases[] = {
        {"allocation fails: nonzero result", kLargest, 1 + 4 * kGroups},
        {"length overflows", kLargest + 1, 0},
        {"length overflows at the top", SIZE_MAX, 0},
    };
    const char in[1] = {'x'};  // any read beyond it is a fault the sanitizer sees
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char sentinel = 0;
        char* out = &sentinel;  // must be replaced by NULL
        EXPECT_EQ(base64_encode_alloc(in, c.inlen, &out), c.expected);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(Base64, MatchesHostToolForEveryLength) {
    // The encoding repeats its pattern every three bytes; one run of the
    // host program per length, so a few dozen groups are enough.
    constexpr size_t kMaxLength = 96;
    const auto inputs = codec_test::seeded_inputs(kMaxLength);
    const auto lines =
        codec_test::run_on_input_files(inputs, R"(for f in *; do base64 -w0 "$f" && echo; done)");
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t n = 0; n < inputs.size(); ++n) {
        EXPECT_EQ(encode(inputs[n]), lines[n]) << n << " bytes";
        EXPECT_EQ(encode_alloc(inputs[n]), lines[n]) << n << " bytes";
    }
}

TEST(Base64, EveryOneAndTwoByteInputDecodesBack) {
    for (int first = 0; first < 256; ++first) {
        const std::string one(1, static_cast<char>(first));
        EXPECT_EQ(base64_decode(encode(one)), one) << "byte " << first;
        for (int second = 0; second < 256; ++second) {
            const std::string two = one + static_cast<char>(second);
            EXPECT_EQ(base64_decode(encode(two)), two) << "bytes " << first << ' ' << second;
        }
    }
}

// Credentials arrive base64-encoded: only the canonical spelling of a text
// decodes, so no two texts stand for the same bytes.
TEST(Base64Decode, PublishedValuesAndNonCanonicalTexts) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> bytes;
    } cases[] = {
        // RFC 4648 section 10.
        {"", ""sv},
        {"Zg==", "f"sv},
        {"Zm8=", "fo"sv},
        {"Zm9v", "foo"sv},
        {"Zm9vYg==", "foob"sv},
        {"Zm9vYmE=", "fooba"sv},
        {"Zm9vYmFy", "foobar"sv},
        {"YWxhZGRpbjpvcGVuc2VzYW1l", "aladdin:opensesame"sv},
        {"AP8=", "\x00\xff"sv},
        {"Zg", std::nullopt},        // padding missing
        {"Zg=", std::nullopt},       // not a whole group
        {"Zh==", std::nullopt},      // bits set past the last byte
        {"Zm9=", std::nullopt},      // the same with one pad
        {"Zg==Zg==", std::nullopt},  // padding before the end
        {"Z===", std::nullopt},      // one character carries no byte
        {"====", std::nullopt},
        {"Zm9v\n", std::nullopt},       // a line break
        {"Zm 9", std::nullopt},         // a blank
        {"Zm-_", std::nullopt},         // the URL alphabet
        {"Zm9v\0Zm9"sv, std::nullopt},  // a NUL inside
    };
    for (const auto& c : cases) {
        const std::optional<std::string> got = base64_decode(c.text);
        EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
        if (got && c.bytes) {
            EXPECT_EQ(*got, *c.bytes) << c.text;
        }
    }
}

}  // namespace
