// Failed sign-ins per address: the turning away, its end, and its sharing
// between processes.
#include "auth/failures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

net::PeerAddress address(uint8_t last) {
    net::PeerAddress a;
    a.bytes[15] = last;
    return a;
}

TEST(Failures, FiveFailuresTurnAnAddressAwayAndTheConsoleHearsOnce) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 1; i < auth::kFailuresAllowed; ++i) {
        EXPECT_FALSE(table.fail(address(1)).turned_away) << i;
        EXPECT_FALSE(table.check(address(1)).turned_away) << i;
    }
    const auth::FailureState fifth = table.fail(address(1));
    EXPECT_TRUE(fifth.turned_away);
    EXPECT_TRUE(fifth.report_due);
    const auth::FailureState later = table.check(address(1));
    EXPECT_TRUE(later.turned_away);
    EXPECT_FALSE(later.report_due);
    EXPECT_FALSE(table.check(address(2)).turned_away) << "another address";
}

// The window, shortened as process tests shorten it.
TEST(Failures, TheTurningAwayEndsAndOldFailuresLapse) {
    constexpr std::chrono::milliseconds kWindow{300};
    setenv(auth::kTestFailureWindowVariable, std::to_string(kWindow.count()).c_str(), 1);
    auth::FailureTable table;
    unsetenv(auth::kTestFailureWindowVariable);
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) table.fail(address(3));
    EXPECT_TRUE(table.check(address(3)).turned_away);
    std::this_thread::sleep_for(kWindow + std::chrono::milliseconds(50));
    EXPECT_FALSE(table.check(address(3)).turned_away) << "let in again after the window";

    for (uint32_t i = 1; i < auth::kFailuresAllowed; ++i) table.fail(address(4));
    std::this_thread::sleep_for(kWindow + std::chrono::milliseconds(50));
    EXPECT_FALSE(table.fail(address(4)).turned_away) << "failures of an older window lapsed";
}

TEST(Failures, ChildrenShareTheCount) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            table.fail(address(7));
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(table.check(address(7)).turned_away);
}

TEST(Failures, ANewAddressPushesOutTheLongestUnseenOneNotTurnedAway) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) table.fail(address(0));
    // A flood of other addresses, each failing once, fills every slot.
    for (size_t i = 1; i <= 2 * auth::FailureTable::kSlots; ++i) {
        net::PeerAddress other;
        other.bytes[0] = 0x20;
        other.bytes[14] = static_cast<uint8_t>(i >> 8);
        other.bytes[15] = static_cast<uint8_t>(i);
        table.fail(other);
    }
    EXPECT_TRUE(table.check(address(0)).turned_away) << "the turned-away address stays";
}

}  // namespace
