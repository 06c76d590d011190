/*
 * Checks that base::console writes each call to standard output as one whole line ending in CR LF,
 * including when several threads write at once. It also checks that base::Result holds either a
 * value or a failure. The fixture swaps standard output for the write end of a pipe and keeps a
 * duplicate of the old one to restore in TearDown. read_back then pulls a given number of bytes
 * from the read end, so each expected byte count must match the output exactly.
 */
#include "base/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace {

// Standard output pointed at a pipe for the life of the fixture, so that
// what the seam writes can be read back byte for byte.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        saved_ = dup(STDOUT_FILENO);
        ASSERT_GE(saved_, 0);
        ASSERT_GE(dup2(fds_[1], STDOUT_FILENO), 0);
    }
    void TearDown() override {
        // Standard output is put back before the pipe is closed, so later output does not go to a
        // closed pipe.
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    std::string read_back(std::size_t n) {
        std::string got(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            ssize_t r = read(fds_[0], got.data() + have, n - have);
            // A read of 0 or an error ends the loop, and the result is then shorter than asked,
            // which the comparison reports.
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        got.resize(have);
        return got;
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

TEST_F(ConsoleTest, EachCallIsOneWholeLine) {
    const std::string long_text(2000, 'x');  // past the stack's line
    struct Case {
        std::string written;
        std::string expected;
    } cases[] = {
        {"Server Ready", "Server Ready\r\n"},
        {"", "\r\n"},
        {long_text, long_text + "\r\n"},
    };
    for (const Case& c : cases) {
        base::console::line(c.written);
        EXPECT_EQ(read_back(c.expected.size()), c.expected);
    }
    base::console::linef("port %d: %s", 8082, "busy");
    // 17 bytes: fifteen of formatted text plus CR LF.
    EXPECT_EQ(read_back(17), "port 8082: busy\r\n");
}

// Lines written from several threads at once never mix: each arrives whole.
TEST_F(ConsoleTest, ThreadsNeverMixTheirLines) {
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> writers;
    std::string reader_got;
    // Each line is 40 letters and CR LF, 42 bytes. The reader runs alongside the writers so that
    // the pipe is drained while they write.
    std::thread reader([&] { reader_got = read_back(kThreads * kLines * 42); });
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                base::console::line(std::string(40, static_cast<char>('a' + t)));
        });
    }
    for (auto& w : writers) w.join();
    reader.join();
    ASSERT_EQ(reader_got.size(), static_cast<std::size_t>(kThreads * kLines * 42));
    // Stepping 42 bytes at a time, each slot must be 40 copies of its first letter followed by CR
    // LF. A mixed line puts two letters, or a misplaced CR LF, in one slot.
    for (std::size_t at = 0; at < reader_got.size(); at += 42) {
        EXPECT_EQ(reader_got.substr(at, 42), std::string(40, reader_got[at]) + "\r\n")
            << "at " << at;
    }
}

TEST(ResultTest, HoldsTheValueOrTheFailure) {
    base::Result<int> good = 7;
    // A Failure carries an error number and words; the Result tests false and gives them back
    // through failure().
    base::Result<int> bad = base::Failure{2, "no such file"};
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.failure().error, 2);
    EXPECT_EQ(bad.failure().words, "no such file");
}

}  // namespace
