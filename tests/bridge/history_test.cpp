// The history kept for late joiners: whole packets, the most recent ones up
// to the capacity, framed for each version as they were sent live.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/history.h"

namespace {

using namespace relay;

class HistoryTest : public ::testing::Test {
protected:
    void TearDown() override { history_set_capacity(0); }
};

TEST_F(HistoryTest, KeepsTheMostRecentWholePacketsThatFit) {
    const struct {
        const char* label;
        std::size_t capacity;
        std::vector<std::string> packets;
        std::string kept;  // as RFC 6455 payloads, concatenated
    } cases[] = {
        {"off keeps nothing", 0, {"abc"}, ""},
        {"everything fits", 10, {"abc", "defg"}, "abcdefg"},
        {"exactly full", 7, {"abc", "defg"}, "abcdefg"},
        {"the oldest goes whole", 6, {"abc", "defg"}, "defg"},
        {"several go", 5, {"ab", "cd", "ef", "ghij"}, "ghij"},
        {"a packet larger than all is not kept", 3, {"ab", "cdefg"}, ""},
        {"NUL bytes are text", 8, {std::string("a\0b", 3)}, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        history_set_capacity(c.capacity);
        for (const auto& p : c.packets) history_keep(p.data(), p.size());
        std::string payloads;
        const std::string frames = history_frames(RFC6455, framing::kText);
        for (std::size_t at = 0; at < frames.size();
             at += 2 + static_cast<unsigned char>(frames[at + 1])) {
            payloads += frames.substr(at + 2, static_cast<unsigned char>(frames[at + 1]));
        }
        EXPECT_EQ(payloads, c.kept) << c.label;
        EXPECT_EQ(history_enabled(), c.capacity > 0) << c.label;
    }
}

TEST_F(HistoryTest, FramesEachPacketForTheClientsVersion) {
    history_set_capacity(100);
    history_keep("hi", 2);
    history_keep("there", 5);
    const std::string framed = std::string(
        "\x81\x02"
        "hi"
        "\x81\x05"
        "there");
    const struct {
        ws_type type;
        std::string frames;
    } cases[] = {
        {RFC6455, framed}, {HYBI10, framed},
        {HYBI07, framed},  {HYBI00, std::string("\0hi\xFF\0there\xFF", 11)},
        {HIXIE75, ""},  // sent no data frames live either
    };
    for (const auto& c : cases)
        EXPECT_EQ(history_frames(c.type, framing::kText), c.frames) << c.type;
    // Binary packets are replayed as the binary frames they went out in.
    EXPECT_EQ(history_frames(RFC6455, framing::kBinary), std::string("\x82\x02"
                                                                     "hi"
                                                                     "\x82\x05"
                                                                     "there"));
}

}  // namespace
