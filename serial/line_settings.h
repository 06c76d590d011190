// A serial line's settings as the command line gives them, and the terminal
// attributes they make. Pure: nothing here touches a device (ttyport.cpp
// opens the port and applies them). The header stays free of <termios.h>,
// which clashes with the kernel's header that kernel_serial.cpp needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class Parity : uint8_t { kNone, kEven, kOdd, kMark, kSpace };
enum class FlowControl : uint8_t { kNone, kRtsCts, kXonXoff };

// Data bits, parity and stop bits: what "8N1" spells.
struct Frame {
    uint8_t data_bits = 8;
    Parity parity = Parity::kNone;
    uint8_t stop_bits = 1;
};

// The rate of a line whose -b value is not a rate.
inline constexpr uint32_t kDefaultRate = 9600;

struct LineSettings {
    uint32_t rate = kDefaultRate;  // bits per second
    Frame frame;
    FlowControl flow = FlowControl::kNone;
    bool rs485 = false;  // the driver drives RTS around each write
};

// "7E1", "8N2", ...: data bits 5 to 8, parity N, E, O, M or S (upper or
// lower case), stop bits 1 or 2; none for anything else.
std::optional<Frame> parse_frame(std::string_view text);
// "none", "rtscts" or "xonxoff".
std::optional<FlowControl> parse_flow(std::string_view text);
std::string frame_name(const Frame& frame);
std::string_view flow_name(FlowControl flow);

// A terminal's mode flags and read timing, as the kernel keeps them (the
// flags of <termios.h>; the rate's speed code is part of `cflag`).
struct LineAttributes {
    uint32_t iflag = 0;
    uint32_t oflag = 0;
    uint32_t cflag = 0;
    uint32_t lflag = 0;
    uint8_t vmin = 0;
    uint8_t vtime = 0;
};

// The speed code of a rate the terminal interface names (50 to 4000000);
// none for one the kernel takes only as a custom rate.
std::optional<uint32_t> standard_speed(uint32_t rate);
// The rate of the speed code in a `cflag`; 0 for a code not in the table.
uint32_t rate_of_speed(uint32_t cflag);

// Makes `tty` a raw line with the frame and flow control of `line`, whose
// reads return at once with what has arrived: the reader waits with poll,
// which times gaps far finer than the terminal's tenths of a second. A
// standard rate goes into `cflag`; any other is set apart, through the
// kernel's custom-rate interface, and leaves the speed code alone.
void set_line_attributes(LineAttributes& tty, const LineSettings& line);
