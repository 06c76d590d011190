// Failed sign-ins per address and name: the turning away, its end, the
// looser limit of an address over all names, and its sharing between
// processes.
#include "auth/failures.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Builds addresses that differ only in their last byte.
net::PeerAddress address(uint8_t last) {
    net::PeerAddress a;
    a.bytes[15] = last;
    return a;
}

TEST(Failures, FiveFailuresTurnAnAddressAwayAndTheConsoleHearsOnce) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    // Failures up to kFailuresAllowed - 1 leave the name let in, both in fail's own answer and in
    // a later check.
    for (uint32_t i = 1; i < auth::kFailuresAllowed; ++i) {
        EXPECT_FALSE(table.fail(address(1), "ann").turned_away) << i;
        EXPECT_FALSE(table.check(address(1), "ann").turned_away) << i;
    }
    const auth::FailureState fifth = table.fail(address(1), "ann");
    EXPECT_TRUE(fifth.turned_away);
    // report_due is set only on the failure that reaches the limit; a later check still turns away
    // but asks for no second report.
    EXPECT_TRUE(fifth.report_due);
    const auth::FailureState later = table.check(address(1), "ann");
    EXPECT_TRUE(later.turned_away);
    EXPECT_FALSE(later.report_due);
    EXPECT_FALSE(table.check(address(2), "ann").turned_away) << "another address";
}

// A stranger guessing one name from the victim's address (a foreign page in
// the victim's browser) locks out that name only; cycling through names
// meets the address's own limit.
TEST(Failures, ANameIsTurnedAwayAloneUntilTheAddressFailsTooOften) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) table.fail(address(1), "wrong");
    const struct {
        const char* name;
        bool turned_away;
    } after_one_name[] = {
        {"wrong", true}, {"ann", false}, {"", false}, {"wronG", false}, {"wrong ", false}};
    for (const auto& c : after_one_name)
        EXPECT_EQ(table.check(address(1), c.name).turned_away, c.turned_away) << c.name;
    EXPECT_FALSE(table.check(address(2), "wrong").turned_away) << "another address";

    // Names longer than any listed user share one count per address.
    const std::string long_name(auth::kMaxUserName + 1, 'x');
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i)
        table.fail(address(3), long_name + std::to_string(i));
    // Every name differs, yet all exceed kMaxUserName, so the failures add up and a further such
    // name is turned away; a name one byte shorter keeps its own count.
    EXPECT_TRUE(table.check(address(3), long_name + "y").turned_away);
    EXPECT_FALSE(table.check(address(3), long_name.substr(1)).turned_away) << "a listable length";

    // Address 1 already holds kFailuresAllowed failures on "wrong". Each guessed name then takes
    // kFailuresAllowed - 1 failures, one short of its own limit, so only the address-wide count
    // can turn it away. That happens on the failure that brings the count to kFailuresPerAddress.
    uint32_t failed = auth::kFailuresAllowed;
    for (uint32_t name = 0; failed < auth::kFailuresPerAddress; ++name) {
        for (uint32_t i = 1; i < auth::kFailuresAllowed && failed < auth::kFailuresPerAddress;
             ++i, ++failed) {
            const auth::FailureState state = table.fail(address(1), "guess" + std::to_string(name));
            EXPECT_EQ(state.turned_away, failed + 1 == auth::kFailuresPerAddress) << failed;
        }
    }
    EXPECT_TRUE(table.check(address(1), "ann").turned_away)
        << "every name, past the address's limit";
    EXPECT_FALSE(table.check(address(2), "ann").turned_away) << "another address";
}

// The window, shortened as process tests shorten it.
TEST(Failures, TheTurningAwayEndsAndOldFailuresLapse) {
    constexpr std::chrono::milliseconds kWindow{300};
    setenv(auth::kTestFailureWindowVariable, std::to_string(kWindow.count()).c_str(), 1);
    auth::FailureTable table;
    // The shortened window is set only around the table's construction, so tables built later keep
    // the usual window.
    unsetenv(auth::kTestFailureWindowVariable);
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) table.fail(address(3), "ann");
    EXPECT_TRUE(table.check(address(3), "ann").turned_away);
    // The 50 ms past the window keeps a late wake-up from failing the check.
    std::this_thread::sleep_for(kWindow + std::chrono::milliseconds(50));
    EXPECT_FALSE(table.check(address(3), "ann").turned_away) << "let in again after the window";

    for (uint32_t i = 1; i < auth::kFailuresAllowed; ++i) table.fail(address(4), "ann");
    std::this_thread::sleep_for(kWindow + std::chrono::milliseconds(50));
    // Address 4 gets kFailuresAllowed - 1 failures, then one more after the window. If the older
    // ones still counted, this one would turn the address away.
    EXPECT_FALSE(table.fail(address(4), "ann").turned_away) << "failures of an older window lapsed";
}

TEST(Failures, ChildrenShareTheCount) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) {
        // Each failure is made in a forked child that exits at once, so the parent sees it only if
        // the table lives in memory shared across fork.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            table.fail(address(7), "ann");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(table.check(address(7), "ann").turned_away);
}

TEST(Failures, ANewAddressPushesOutTheLongestUnseenOneNotTurnedAway) {
    auth::FailureTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i) table.fail(address(0), "ann");
    // A flood of other addresses, each failing once, fills every slot.
    for (size_t i = 1; i <= auth::FailureTable::kSlots; ++i) {
        // These addresses start with 0x20 and carry their number, from 1, in the last two bytes,
        // so none equals address(0); kSlots of them fill every slot.
        net::PeerAddress other;
        other.bytes[0] = 0x20;
        other.bytes[14] = static_cast<uint8_t>(i >> 8);
        other.bytes[15] = static_cast<uint8_t>(i);
        table.fail(other, "ann");
    }
    // If the longest unseen entry were pushed out regardless, address 0 would lose its count and
    // be let in.
    EXPECT_TRUE(table.check(address(0), "ann").turned_away) << "the turned-away address stays";
}

}  // namespace
