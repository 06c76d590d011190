/*
 * Carries out a console client's BREAK, set-lines and pulse requests on a serial device through
 * the Kernel seam, and implements that seam for an open descriptor. carry_out picks a handler by
 * the request's alternative, and each handler turns a failed ioctl into a Failure with words for
 * the client. Timed holds go through Kernel::wait, which ends early once the shared closing flag
 * is set. A handler releases any line it asserted, or a break it began, before it reports the
 * closing.
 */
#include "serial/modem_lines.h"

#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

namespace relay::modem_lines {

int Device::control(unsigned long request, int* bits) { return ioctl(fd_, request, bits); }

bool Device::pseudo_terminal() {
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // The major number separates a legacy pseudo-terminal slave, or one in the Unix98 slave range,
    // from a serial driver.
    const unsigned int kind = major(st.st_rdev);
    return kind == PTY_SLAVE_MAJOR || (kind >= UNIX98_PTY_SLAVE_MAJOR &&
                                       kind < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

// Sleeps in steps of at most kClosingCheck, so the closing flag is seen within 100 ms: a 250 ms
// wait sleeps 100, 100, then 50 ms.
bool Device::wait(std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        if (closing_.load()) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, kClosingCheck));
    }
    return !closing_.load();
}

namespace {

using serial::Break;
using serial::ModemLine;
using serial::Pulse;
using serial::SetLines;
using Outcome = base::Result<base::Done>;

// A device whose driver lacks the call says so with one of these.
bool unsupported(int error) { return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP; }

// The outcome of a call that failed with `error`.
Outcome failed(int error, std::string_view unsupported_words) {
    // A driver lacking the call gets the caller's words; any other errno gets the system's
    // message.
    if (unsupported(error)) return base::Failure{error, std::string(unsupported_words)};
    return base::Failure{error, "the device refused it: " +
                                    std::error_code(error, std::generic_category()).message()};
}

// Error 0: this ending has no kernel reason.
Outcome closing() { return base::Failure{0, std::string(kPortClosing)}; }

// Waits until the kernel holds no bytes for the device (a driver that
// cannot say counts as empty), within kDrainWait.
Outcome drained(Kernel& kernel) {
    for (auto waited = std::chrono::milliseconds{0}; waited < kDrainWait; waited += kDrainSlice) {
        int queued = 0;
        // A driver that rejects TIOCOUTQ counts as drained, so the BREAK still goes ahead.
        if (kernel.control(TIOCOUTQ, &queued) != 0 || queued == 0) return base::Done{};
        if (!kernel.wait(kDrainSlice)) return closing();
    }
    return base::Failure{ETIMEDOUT, std::string(kNotDrained)};
}

Outcome send_break(const Break& request, Kernel& kernel) {
    if (kernel.pseudo_terminal()) return base::Failure{ENOTTY, std::string(kNoBreak)};
    if (Outcome before = drained(kernel); !before) return before;
    if (kernel.control(TIOCSBRK, nullptr) != 0) return failed(errno, kNoBreak);
    const bool held = kernel.wait(request.length);
    // The break is cleared even when the wait ended early, so the line is never left held; only
    // then is the closing reported.
    if (kernel.control(TIOCCBRK, nullptr) != 0) return failed(errno, kNoBreak);
    if (!held) return closing();
    return base::Done{};
}

int bit_of(ModemLine line) { return line == ModemLine::kDtr ? TIOCM_DTR : TIOCM_RTS; }

void apply(int& bits, int bit, const std::optional<bool>& state) {
    if (!state) return;
    bits = *state ? bits | bit : bits & ~bit;
}

// Both lines change in one call: reset circuits read DTR and RTS together.
Outcome set_lines(const SetLines& request, Kernel& kernel) {
    int bits = 0;
    // Read, change, write: a line the request leaves absent, and every other modem bit, keeps its
    // current state.
    if (kernel.control(TIOCMGET, &bits) != 0) return failed(errno, kNoModemLines);
    apply(bits, TIOCM_DTR, request.dtr);
    apply(bits, TIOCM_RTS, request.rts);
    if (kernel.control(TIOCMSET, &bits) != 0) return failed(errno, kNoModemLines);
    return base::Done{};
}

Outcome pulse(const Pulse& request, Kernel& kernel) {
    int bit = bit_of(request.line);
    if (kernel.control(TIOCMBIS, &bit) != 0) return failed(errno, kNoModemLines);
    const bool held = kernel.wait(request.length);
    // The line is released before a closing is reported, as with the break.
    if (kernel.control(TIOCMBIC, &bit) != 0) return failed(errno, kNoModemLines);
    if (!held) return closing();
    return base::Done{};
}

}  // namespace

base::Result<base::Done> carry_out(const serial::Request& request, Kernel& kernel) {
    return std::visit(
        [&kernel](const auto& r) -> Outcome {
            using Kind = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<Kind, Break>) {
                return send_break(r, kernel);
            } else if constexpr (std::is_same_v<Kind, SetLines>) {
                return set_lines(r, kernel);
            } else {
                // A new Request alternative fails to compile here until it gets a handler.
                static_assert(std::is_same_v<Kind, Pulse>);
                return pulse(r, kernel);
            }
        },
        request);
}

}  // namespace relay::modem_lines
