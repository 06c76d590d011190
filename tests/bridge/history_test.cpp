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
        const std::string frames = history_frames(history_snapshot(), RFC6455, framing::kText);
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
        EXPECT_EQ(history_frames(history_snapshot(), c.type, framing::kText), c.frames) << c.type;
    // Binary packets are replayed as the binary frames they went out in.
    EXPECT_EQ(history_frames(history_snapshot(), RFC6455, framing::kBinary), std::string("\x82\x02"
                                                                                         "hi"
                                                                                         "\x82\x05"
                                                                                         "there"));
}

// A joining client frames its replay after the list lock is let go, while
// the reader keeps packets: what it took stays as it was, however many
// packets come and go after it.
TEST_F(HistoryTest, ASnapshotStaysAsItWasWhileTheReaderGoesOn) {
    constexpr std::size_t kCapacity = 20000;
    history_set_capacity(kCapacity);
    const auto packet = [](int n) { return "packet " + std::to_string(n) + std::string(90, '.'); };
    int next = 0;
    for (; next < 400; ++next) history_keep(packet(next).data(), packet(next).size());
    const HistorySnapshot taken = history_snapshot();
    const std::string before = history_frames(taken, HYBI00, framing::kText);
    // Enough to drop every block the snapshot holds from the history.
    for (; next < 1200; ++next) history_keep(packet(next).data(), packet(next).size());
    EXPECT_TRUE(history_frames(taken, HYBI00, framing::kText) == before);
    // It held the most recent packets that fitted, whole and in order.
    std::string expected;
    for (int n = 399; n >= 0 && expected.size() + packet(n).size() + 2 <= before.size(); --n)
        expected.insert(0, '\0' + packet(n) + '\xFF');
    EXPECT_TRUE(before == expected);
    EXPECT_GE(before.size(), kCapacity - packet(0).size());
}

}  // namespace
