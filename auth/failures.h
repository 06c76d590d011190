// Failed sign-ins per peer address, shared by every thread of the relay and
// every child of paneld: after kFailuresAllowed failures from one address
// within the window, that address is turned away for a time without any
// password check, so that guessing costs a guesser a minute per five tries
// and costs the board no hashing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/shared.h"
#include "net/address.h"

namespace auth {

// Failures an address may have within the window before it is turned away:
// enough for a user's typing mistakes.
inline constexpr uint32_t kFailuresAllowed = 5;

// The window the failures count in, how long an address is then turned away,
// and how often the console names it meanwhile: one minute each.
inline constexpr std::chrono::milliseconds kFailureWindow{60'000};

// Process tests shorten the window (milliseconds) through this variable to
// see an address let in again within a second; it can only shorten it.
inline constexpr const char* kTestFailureWindowVariable = "BOARD_TEST_SIGN_IN_WINDOW_MS";

// The console's line for an address turned away.
std::string turned_away_line(const net::PeerAddress& address);

// What a check or a failure found for an address.
struct FailureState {
    bool turned_away = false;  // answer 429, check nothing
    bool report_due = false;   // the console has not named it this window
};

// The table lives in memory shared with the processes forked after it is
// made, behind a process-shared lock; it holds kSlots addresses, and a new
// one takes the place of the one seen longest ago that is not turned away.
class FailureTable {
public:
    // Addresses remembered at once: more than the peers that fail at one
    // time on a board's network; a flood of new ones pushes out the oldest.
    static constexpr size_t kSlots = 256;

    // Maps the table; check ok() before use.
    FailureTable();
    ~FailureTable();

    bool ok() const;

    // Whether `address` is turned away now.
    FailureState check(const net::PeerAddress& address);

    // Counts a failed sign-in from `address`; turns it away when that was
    // one too many.
    FailureState fail(const net::PeerAddress& address);

    struct Table;

private:
    Shared<Table> shared_;
    std::chrono::milliseconds window_ = kFailureWindow;
};

}  // namespace auth
