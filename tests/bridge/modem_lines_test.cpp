// The requests on the device: what each asks of the kernel (against a fake
// that records the calls), how each refusal is worded, and a pseudo-terminal,
// which has neither modem lines nor a break.
#include "serial/modem_lines.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace relay;
namespace device = relay::serial;
using std::chrono::milliseconds;

// Builds a text of the DTR, RTS and CTS bits that are set, in that fixed order and each after a
// space, ignoring every other bit; TIOCM_DTR | TIOCM_CTS gives " dtr cts" and 0 gives "".
// Comparing these texts lets the tests name lines and show readable differences.
std::string bits_text(int bits) {
    std::string text;
    for (const auto& [bit, name] :
         {std::pair{TIOCM_DTR, "dtr"}, std::pair{TIOCM_RTS, "rts"}, std::pair{TIOCM_CTS, "cts"}}) {
        if ((bits & bit) != 0) text += std::string(" ") + name;
    }
    return text;
}

// A device's kernel that keeps the modem lines' bits, answers what it is
// told to, and records every call in order.
class FakeKernel final : public modem_lines::Kernel {
public:
    // DTR and CTS start asserted here; the refusal test sets CTS alone instead, so any DTR or RTS
    // left behind shows up.
    int lines = TIOCM_DTR | TIOCM_CTS;
    // Each TIOCOUTQ takes the front answer; once the queue is empty every answer is 0, which ends
    // a drain wait.
    std::deque<int> output_queued;          // TIOCOUTQ's answers, then 0
    // A listed call is still recorded in calls, bits included, before it fails with this errno.
    std::map<unsigned long, int> failures;  // a call that fails, and its errno
    bool pty = false;
    bool closing = false;  // waits end early
    // Each call appends "; " and its name, so every expected call string starts with "; ".
    std::string calls;

    // Records the call, then fails it or applies it to lines. kNames.at throws for a request not
    // in the map, so any other request ends the test.
    int control(unsigned long request, int* bits) override {
        static const std::map<unsigned long, std::string> kNames{
            {TIOCMGET, "TIOCMGET"}, {TIOCMSET, "TIOCMSET"}, {TIOCMBIS, "TIOCMBIS"},
            {TIOCMBIC, "TIOCMBIC"}, {TIOCSBRK, "TIOCSBRK"}, {TIOCCBRK, "TIOCCBRK"},
            {TIOCOUTQ, "TIOCOUTQ"}};
        calls += "; " + kNames.at(request);
        // The bits are recorded before the failure check, so a failing TIOCMSET still shows what
        // was asked, as in "; TIOCMGET; TIOCMSET dtr cts".
        if (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
            calls += bits_text(*bits);
        }
        // A failing call returns before touching lines, so the lines stay as they were.
        if (const auto f = failures.find(request); f != failures.end()) {
            errno = f->second;
            return -1;
        }
        if (request == TIOCMGET) *bits = lines;
        if (request == TIOCMSET) lines = *bits;
        if (request == TIOCMBIS) lines |= *bits;
        if (request == TIOCMBIC) lines &= ~*bits;
        // With answers {30, 5} the code sees 30, 5 and then 0: three TIOCOUTQ calls with a wait
        // between each, as the drained-break case expects.
        if (request == TIOCOUTQ) {
            *bits = output_queued.empty() ? 0 : output_queued.front();
            if (!output_queued.empty()) output_queued.pop_front();
        }
        return 0;
    }
    bool pseudo_terminal() override { return pty; }
    // The length is recorded for the expected calls; returning false when closing is what the
    // tests expect to turn into kPortClosing.
    bool wait(milliseconds length) override {
        calls += "; wait " + std::to_string(length.count());
        return !closing;
    }
};

// These lengths reappear in the expected calls as "wait 250" and "wait 100".
const device::Request kBreak = device::Break{milliseconds(250)};
const device::Request kPulseDtr = device::Pulse{device::ModemLine::kDtr, milliseconds(100)};

// SetLines reads the lines first and sets them in one TIOCMSET: {nullopt, true} keeps DTR and adds
// RTS, giving "dtr rts cts", while {false, true} clears DTR. A DTR pulse ends with DTR clear even
// though it started asserted.
TEST(ModemLines, EachRequestMakesItsCallsAndReleasesWhatItAsserted) {
    const struct {
        const char* name;
        device::Request request;
        std::deque<int> output_queued;
        const char* calls;
        int lines_after;
    } cases[] = {
        {"break", kBreak, {}, "; TIOCOUTQ; TIOCSBRK; wait 250; TIOCCBRK", TIOCM_DTR | TIOCM_CTS},
        {"break after the output drained",
         kBreak,
         {30, 5},
         "; TIOCOUTQ; wait 10; TIOCOUTQ; wait 10; TIOCOUTQ; TIOCSBRK; wait 250; TIOCCBRK",
         TIOCM_DTR | TIOCM_CTS},
        {"both lines in one call",
         device::SetLines{false, true},
         {},
         "; TIOCMGET; TIOCMSET rts cts",
         TIOCM_RTS | TIOCM_CTS},
        {"one line, the other kept",
         device::SetLines{std::nullopt, true},
         {},
         "; TIOCMGET; TIOCMSET dtr rts cts",
         TIOCM_DTR | TIOCM_RTS | TIOCM_CTS},
        {"dtr pulse", kPulseDtr, {}, "; TIOCMBIS dtr; wait 100; TIOCMBIC dtr", TIOCM_CTS},
        {"rts pulse",
         device::Pulse{device::ModemLine::kRts, milliseconds(1)},
         {},
         "; TIOCMBIS rts; wait 1; TIOCMBIC rts",
         TIOCM_DTR | TIOCM_CTS},
    };
    for (const auto& c : cases) {
        FakeKernel kernel;
        kernel.output_queued = c.output_queued;
        const base::Result<base::Done> outcome = modem_lines::carry_out(c.request, kernel);
        EXPECT_TRUE(outcome.ok()) << c.name << ": " << outcome.failure().words;
        EXPECT_EQ(kernel.calls, c.calls) << c.name;
        EXPECT_EQ(bits_text(kernel.lines), bits_text(c.lines_after)) << c.name;
    }
}

// Every case must leave the lines exactly " cts": a break or pulse cut short by closing still
// issues TIOCCBRK or TIOCMBIC, and a pseudo-terminal break makes no call at all.
TEST(ModemLines, ARefusalSaysWhyAndLeavesNothingAsserted) {
    const struct {
        const char* name;
        device::Request request;
        unsigned long failing = 0;  // the call that fails, 0 for none
        int error = 0;
        bool pty = false;
        bool closing = false;
        std::string_view why;
        const char* calls;
    } cases[] = {
        {"break on a pseudo-terminal", kBreak, 0, 0, true, false, modem_lines::kNoBreak, ""},
        {"break not in the driver", kBreak, TIOCSBRK, ENOTTY, false, false, modem_lines::kNoBreak,
         "; TIOCOUTQ; TIOCSBRK"},
        {"break refused by the driver", kBreak, TIOCSBRK, EOPNOTSUPP, false, false,
         modem_lines::kNoBreak, "; TIOCOUTQ; TIOCSBRK"},
        {"break cut short", kBreak, 0, 0, false, true, modem_lines::kPortClosing,
         "; TIOCOUTQ; TIOCSBRK; wait 250; TIOCCBRK"},
        {"lines without modem lines", device::SetLines{true, std::nullopt}, TIOCMGET, ENOTTY, false,
         false, modem_lines::kNoModemLines, "; TIOCMGET"},
        {"lines failing otherwise", device::SetLines{true, std::nullopt}, TIOCMSET, EIO, false,
         false, "the device refused it: Input/output error", "; TIOCMGET; TIOCMSET dtr cts"},
        {"pulse without modem lines", kPulseDtr, TIOCMBIS, EINVAL, false, false,
         modem_lines::kNoModemLines, "; TIOCMBIS dtr"},
        {"pulse cut short", kPulseDtr, 0, 0, false, true, modem_lines::kPortClosing,
         "; TIOCMBIS dtr; wait 100; TIOCMBIC dtr"},
    };
    for (const auto& c : cases) {
        FakeKernel kernel;
        kernel.lines = TIOCM_CTS;
        if (c.failing != 0) kernel.failures[c.failing] = c.error;
        kernel.pty = c.pty;
        kernel.closing = c.closing;
        const base::Result<base::Done> outcome = modem_lines::carry_out(c.request, kernel);
        ASSERT_FALSE(outcome.ok()) << c.name;
        EXPECT_EQ(outcome.failure().words, c.why) << c.name;
        EXPECT_EQ(kernel.calls, c.calls) << c.name;
        EXPECT_EQ(bits_text(kernel.lines), " cts") << c.name;
    }
}

TEST(ModemLines, OutputThatNeverDrainsRefusesTheBreakWithinItsBound) {
    FakeKernel kernel;
    // One nonzero answer more than the slices in kDrainWait means the output is still queued when
    // the bound runs out.
    const auto slices = static_cast<size_t>(modem_lines::kDrainWait / modem_lines::kDrainSlice);
    kernel.output_queued.assign(slices + 1, 1);
    const base::Result<base::Done> outcome = modem_lines::carry_out(kBreak, kernel);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure().words, modem_lines::kNotDrained);
    // The break must never be asserted when the drain fails.
    EXPECT_EQ(kernel.calls.find("TIOCSBRK"), std::string::npos);
}

// The pseudo-terminal's other side, for the life of a test.
class PseudoTerminal : public testing::Test {
protected:
    // Opens the controller side, grants and unlocks it, then opens the device side by its name;
    // O_NOCTTY keeps either from becoming the test's controlling terminal. A failed ASSERT returns
    // early with -1 left, which TearDown skips.
    void SetUp() override {
        controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(controller_, 0);
        ASSERT_EQ(grantpt(controller_), 0);
        ASSERT_EQ(unlockpt(controller_), 0);
        device_ = open(ptsname(controller_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(device_, 0);
    }
    void TearDown() override {
        if (device_ >= 0) close(device_);
        if (controller_ >= 0) close(controller_);
    }

    int controller_ = -1;
    int device_ = -1;
};

// The real Device over a pseudo-terminal gives the same refusal words the fake cases expect;
// index() names the request kind, since a Request cannot be printed.
TEST_F(PseudoTerminal, AnswersEveryRequestNotSupported) {
    const std::atomic<bool> closing{false};
    modem_lines::Device device(device_, closing);
    EXPECT_TRUE(device.pseudo_terminal());
    const struct {
        device::Request request;
        std::string_view why;
    } cases[] = {
        {kBreak, modem_lines::kNoBreak},
        {device::SetLines{true, false}, modem_lines::kNoModemLines},
        {kPulseDtr, modem_lines::kNoModemLines},
    };
    for (const auto& c : cases) {
        const base::Result<base::Done> outcome = modem_lines::carry_out(c.request, device);
        ASSERT_FALSE(outcome.ok()) << "request kind " << c.request.index();
        EXPECT_EQ(outcome.failure().words, c.why) << "request kind " << c.request.index();
    }
}

// A wait returns true while the flag is clear; once it is set, even an hour-long wait returns
// false.
TEST_F(PseudoTerminal, AWaitEndsAtOnceWhenThePortCloses) {
    std::atomic<bool> closing{false};
    modem_lines::Device device(device_, closing);
    EXPECT_TRUE(device.wait(milliseconds(1)));
    closing = true;
    // Far longer than any test may run: only the flag can end it.
    EXPECT_FALSE(device.wait(std::chrono::hours(1)));
}

// /dev/null is not a terminal at all, so it must not count as a pseudo-terminal either.
TEST(Device, AFileThatIsNoTerminalIsNoPseudoTerminal) {
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::atomic<bool> closing{false};
    modem_lines::Device device(fd, closing);
    EXPECT_FALSE(device.pseudo_terminal());
    close(fd);
}

}  // namespace
