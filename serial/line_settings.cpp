/*
 * Turns a line's frame and flow control between their text forms and their values, maps baud rates
 * to termios codes and back, and applies LineSettings to LineAttributes. Parity and FlowControl
 * values index kParityLetters, kParityFlags and kFlowNames directly, so those tables must keep the
 * enums' order. set_line_attributes writes a rate code only when standard_speed knows the rate;
 * any other rate leaves the rate bits as they were.
 */
#include "serial/line_settings.h"

#include <termios.h>

#include <algorithm>
#include <array>

namespace {

struct StandardRate {
    uint32_t rate;
    uint32_t code;
};

// Every rate <termios.h> has a name for; B0 (hang up) is no rate.
constexpr std::array<StandardRate, 30> kStandardRates{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
}};

// Indexed by Parity: the letter of each in a frame's name.
constexpr std::string_view kParityLetters = "NEOMS";
constexpr std::array<std::string_view, 3> kFlowNames{"none", "rtscts", "xonxoff"};

constexpr uint8_t kMinDataBits = 5;
constexpr uint8_t kMaxDataBits = 8;
constexpr std::array<tcflag_t, 4> kCharacterSizes{CS5, CS6, CS7, CS8};

// The control flags of each parity: mark and space are parity bits that
// stay 1 or 0 (CMSPAR), which ones PARODD picks.
constexpr std::array<tcflag_t, 5> kParityFlags{
    0, PARENB, PARENB | PARODD, PARENB | CMSPAR | PARODD, PARENB | CMSPAR,
};

}  // namespace

std::optional<Frame> parse_frame(std::string_view text) {
    if (text.size() != 3) return std::nullopt;
    const char bits = text[0];
    const char stop = text[2];
    // Clearing 0x20 turns an ASCII lowercase letter into its capital, so "8e1" parses like "8E1":
    // 8 data bits, even parity, 1 stop bit.
    const auto parity = kParityLetters.find(static_cast<char>(text[1] & ~0x20));
    // Only 5 to 8 data bits and 1 or 2 stop bits pass; "9N1" or "8N3" gives nullopt.
    if (bits < '0' + kMinDataBits || bits > '0' + kMaxDataBits || (stop != '1' && stop != '2') ||
        parity == std::string_view::npos)
        return std::nullopt;
    return Frame{static_cast<uint8_t>(bits - '0'), static_cast<Parity>(parity),
                 static_cast<uint8_t>(stop - '0')};
}

std::optional<FlowControl> parse_flow(std::string_view text) {
    // An exact, case-sensitive match; the position in kFlowNames is the FlowControl value.
    const auto found = std::find(kFlowNames.begin(), kFlowNames.end(), text);
    if (found == kFlowNames.end()) return std::nullopt;
    return static_cast<FlowControl>(found - kFlowNames.begin());
}

// Always writes the parity letter in capitals, so a frame parsed from "7o2" is named "7O2".
std::string frame_name(const Frame& frame) {
    return {static_cast<char>('0' + frame.data_bits),
            kParityLetters[static_cast<size_t>(frame.parity)],
            static_cast<char>('0' + frame.stop_bits)};
}

std::string_view flow_name(FlowControl flow) { return kFlowNames[static_cast<size_t>(flow)]; }

// A linear search of the table: 9600 gives B9600, 250000 gives nullopt.
std::optional<uint32_t> standard_speed(uint32_t rate) {
    for (const StandardRate& s : kStandardRates)
        if (s.rate == rate) return s.code;
    return std::nullopt;
}

// Compares only the CBAUD bits, so a line on BOTHER or B0 gives 0.
uint32_t rate_of_speed(uint32_t cflag) {
    for (const StandardRate& s : kStandardRates)
        if (s.code == (cflag & CBAUD)) return s.rate;
    return 0;
}

void set_line_attributes(LineAttributes& tty, const LineSettings& line) {
    const Frame& f = line.frame;
    if (const std::optional<uint32_t> code = standard_speed(line.rate)) {
        // The input rate follows the output rate (CIBAUD 0).
        tty.cflag = (tty.cflag & ~(CBAUD | CIBAUD)) | *code;
    }
    // Clearing every frame and hardware-flow bit first means an earlier 7E2 leaves no parity or
    // second stop bit behind.
    tty.cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver; data_bits minus 5
    // picks the size, so 8 gives index 3, CS8.
    tty.cflag |= CLOCAL | CREAD | kCharacterSizes[f.data_bits - kMinDataBits] |
                 kParityFlags[static_cast<size_t>(f.parity)];
    if (f.stop_bits == 2) tty.cflag |= CSTOPB;
    if (line.flow == FlowControl::kRtsCts) tty.cflag |= CRTSCTS;
    // Raw input: no break handling, parity marking, bit stripping or CR/NL translation; XON/XOFF
    // only when that flow is chosen.
    tty.iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    if (line.flow == FlowControl::kXonXoff) tty.iflag |= IXON | IXOFF;
    // Non-canonical, with no echo or signal characters, and OPOST off, so bytes pass unchanged
    // both ways.
    tty.lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tty.oflag &= ~OPOST;
    // With VMIN and VTIME both 0 a read returns at once with whatever has arrived, possibly
    // nothing.
    tty.vmin = 0;
    tty.vtime = 0;
}
