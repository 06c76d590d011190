// The device side of the console protocol's requests: a BREAK, and the
// modem lines DTR and RTS set or pulsed. The kernel's calls go through a
// seam (Kernel), so that what is asked of the kernel is tested against a
// fake, and the real device's calls against a pseudo-terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "base/result.h"
#include "serial/requests.h"

namespace relay::modem_lines {

// The words of a refusal by a device that cannot do what was asked.
inline constexpr std::string_view kNoModemLines =
    "the device has no modem lines (a pseudo-terminal?)";
inline constexpr std::string_view kNoBreak = "the device cannot send a break (a pseudo-terminal?)";
inline constexpr std::string_view kPortClosing = "the port closed while the request ran";

// Longest the bytes queued before a BREAK may take to leave: the kernel
// would wait for them without a bound (a device holding the line with flow
// control), so the relay waits itself, noticing the port closing.
inline constexpr std::chrono::milliseconds kDrainWait{5000};
inline constexpr std::chrono::milliseconds kDrainSlice{10};
inline constexpr std::string_view kNotDrained =
    "the device did not take the bytes written before the break within 5 s";

// What the requests ask of the device's kernel.
class Kernel {
public:
    virtual ~Kernel() = default;
    // ioctl(fd, request, bits): 0, or -1 with errno. TIOCSBRK and TIOCCBRK
    // take no bits.
    virtual int control(unsigned long request, int* bits) = 0;
    // A pseudo-terminal takes a BREAK as done and sends nothing, so it is
    // asked for by name rather than by a failure.
    virtual bool pseudo_terminal() = 0;
    // Waits `length`; false when the port began to close meanwhile (the wait
    // then ends early).
    virtual bool wait(std::chrono::milliseconds length) = 0;
};

// The kernel of an open descriptor. Its waits end early once `closing` is
// set, noticed within kClosingCheck.
class Device final : public Kernel {
public:
    static constexpr std::chrono::milliseconds kClosingCheck{100};

    Device(int fd, const std::atomic<bool>& closing) : fd_(fd), closing_(closing) {}
    int control(unsigned long request, int* bits) override;
    bool pseudo_terminal() override;
    bool wait(std::chrono::milliseconds length) override;

private:
    int fd_;
    const std::atomic<bool>& closing_;
};

// Carries the request out on the device, or says why it could not be: the
// kernel's reason, and words for the answer's `why`. A line asserted or a
// BREAK begun is always released, however the request ends.
base::Result<base::Done> carry_out(const serial::Request& request, Kernel& kernel);

}  // namespace relay::modem_lines
