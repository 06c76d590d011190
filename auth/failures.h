// Failed sign-ins per peer address and user name, shared by every thread of
// the relay and every child of paneld: after kFailuresAllowed failures for
// one name from one address within the window, that name is turned away
// from that address for a time without any password check, so that guessing
// costs a guesser a minute per five tries and costs the board no hashing.
// A stranger's guesses (a foreign page in the victim's browser, say) lock
// out only the name they guess, not the victim's own.
//
// A guesser cycling through names would get five tries for each, and so as
// many hashes out of the board as it likes, and could fill the table until
// its own count of a name is pushed out. So an address also has a looser
// limit over all names together, kFailuresPerAddress: past it, the address
// is turned away whatever the name. That bounds the hashing an address
// costs and the slots it takes (one per name it failed with, at most
// kFailuresPerAddress, and one for the address); it means a page that sends
// that many failures of different names does lock its victim's address out,
// for a minute, which takes six names' worth of deliberate failures rather
// than the five of one name.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/shared.h"
#include "auth/users.h"
#include "net/address.h"

namespace auth {

// Failures for one name from one address within the window before that
// name is turned away from it: enough for a user's typing mistakes.
inline constexpr uint32_t kFailuresAllowed = 5;

// Failures from one address within the window, whatever the names, before
// the address is turned away: six names' worth of mistakes, so that a
// household behind one address is not locked out by one member, while a
// guesser cycling names gets no more hashing than that per window.
inline constexpr uint32_t kFailuresPerAddress = 6 * kFailuresAllowed;

// The window the failures count in, how long an address is then turned away,
// and how often the console names it meanwhile: one minute each.
inline constexpr std::chrono::milliseconds kFailureWindow{60'000};

// Process tests shorten the window (milliseconds) through this variable to
// see an address let in again within a second; it can only shorten it.
inline constexpr const char* kTestFailureWindowVariable = "BOARD_TEST_SIGN_IN_WINDOW_MS";

// The console's line for an address turned away.
std::string turned_away_line(const net::PeerAddress& address);

// What a check or a failure found for an address and name.
struct FailureState {
    bool turned_away = false;  // answer 429, check nothing
    bool report_due = false;   // the console has not named it this window
};

// The table lives in memory shared with the processes forked after it is
// made, behind a process-shared lock; it holds kSlots counts (of an address
// and name, or of an address over all names), and a new one takes the place
// of the one seen longest ago that is not turned away.
class FailureTable {
public:
    // Counts kept at once: an address that fails takes at most
    // kFailuresPerAddress + 1 of them, so that many guessers at once still
    // leave room; a flood of new addresses pushes out the oldest.
    static constexpr size_t kSlots = 512;

    // Maps the table; check ok() before use.
    FailureTable();
    ~FailureTable();

    bool ok() const;

    // Whether `name` (as a client sent it) is turned away from `address`
    // now, or the address is turned away for every name.
    FailureState check(const net::PeerAddress& address, std::string_view name);

    // Counts a failed sign-in as `name` from `address`; turns the name (or
    // the whole address) away when that was one too many.
    FailureState fail(const net::PeerAddress& address, std::string_view name);

    struct Table;

private:
    Shared<Table> shared_;
    std::chrono::milliseconds window_ = kFailureWindow;
};

}  // namespace auth
