#include "mqtt/backlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A backlog of `capacity` bytes holding the packets "p0", "p1", ...
mqtt::Backlog backlog_of(std::size_t capacity, int packets) {
    mqtt::Backlog backlog;
    backlog.capacity = capacity;
    for (int i = 0; i < packets; ++i) mqtt::backlog_push(backlog, "p" + std::to_string(i));
    return backlog;
}

std::vector<std::string> held(const mqtt::Backlog& backlog) {
    std::vector<std::string> texts;
    for (const mqtt::QueuedPacket& p : backlog.packets) texts.push_back(p.bytes);
    return texts;
}

// Sends what is unsent, in order, the way the link does; their sequences.
std::vector<uint64_t> send_all(mqtt::Backlog& backlog) {
    std::vector<uint64_t> sent;
    while (const mqtt::QueuedPacket* next = mqtt::backlog_next_unsent(backlog)) {
        sent.push_back(next->sequence);
        mqtt::backlog_mark_sent(backlog, next->sequence);
    }
    return sent;
}

TEST(Backlog, SendsInOrderAndKeepsPacketsUntilAcknowledged) {
    mqtt::Backlog backlog = backlog_of(100, 3);
    EXPECT_EQ(send_all(backlog), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(mqtt::backlog_next_unsent(backlog), nullptr);
    mqtt::backlog_acknowledge(backlog, 0);
    EXPECT_EQ(held(backlog), (std::vector<std::string>{"p1", "p2"}));
    mqtt::backlog_push(backlog, "p3");
    EXPECT_EQ(send_all(backlog), (std::vector<uint64_t>{3}));
    mqtt::backlog_acknowledge(backlog, 3);  // acknowledges in order: 1 and 2 too
    EXPECT_TRUE(backlog.packets.empty());
    EXPECT_EQ(backlog.bytes, 0u);
}

TEST(Backlog, ALostConnectionSendsEverythingHeldAgainOldestFirst) {
    mqtt::Backlog backlog = backlog_of(100, 4);
    send_all(backlog);
    mqtt::backlog_acknowledge(backlog, 1);
    mqtt::backlog_resend_all(backlog);
    EXPECT_EQ(send_all(backlog), (std::vector<uint64_t>{2, 3}));
    mqtt::backlog_acknowledge(backlog, 3);
    mqtt::backlog_resend_all(backlog);
    EXPECT_EQ(mqtt::backlog_next_unsent(backlog), nullptr);
    mqtt::backlog_push(backlog, "p4");
    EXPECT_EQ(send_all(backlog), (std::vector<uint64_t>{4}));
}

TEST(Backlog, AFullBacklogDropsTheOldestAndCountsThem) {
    mqtt::Backlog backlog = backlog_of(6, 3);  // three packets of two bytes fill it
    send_all(backlog);
    mqtt::backlog_push(backlog, "p3");
    mqtt::backlog_push(backlog, "p4");
    EXPECT_EQ(held(backlog), (std::vector<std::string>{"p2", "p3", "p4"}));
    EXPECT_EQ(backlog.bytes, 6u);
    // The dropped ones were in flight: their late acknowledgement takes nothing held.
    mqtt::backlog_acknowledge(backlog, 1);
    EXPECT_EQ(held(backlog), (std::vector<std::string>{"p2", "p3", "p4"}));
    EXPECT_EQ(send_all(backlog), (std::vector<uint64_t>{3, 4}));
    mqtt::backlog_push(backlog, "a packet larger than the whole backlog");
    EXPECT_EQ(held(backlog), (std::vector<std::string>{"p2", "p3", "p4"}));
    const mqtt::Drops drops = mqtt::backlog_take_drops(backlog);
    EXPECT_EQ(drops.packets, 3u);
    EXPECT_EQ(drops.bytes, 4u + 38u);
    EXPECT_EQ(mqtt::backlog_take_drops(backlog).packets, 0u);
}

TEST(Backlog, DropsWhileDisconnectedLeaveTheRestInOrder) {
    mqtt::Backlog backlog = backlog_of(6, 2);
    send_all(backlog);
    mqtt::backlog_resend_all(backlog);
    for (int i = 2; i < 7; ++i) mqtt::backlog_push(backlog, "p" + std::to_string(i));
    EXPECT_EQ(held(backlog), (std::vector<std::string>{"p4", "p5", "p6"}));
    EXPECT_EQ(send_all(backlog), (std::vector<uint64_t>{4, 5, 6}));
}

}  // namespace
