// Entry of the relay: the command line's baud-rate table and the fatal exits.
#pragma once

#include <termios.h>

#include <array>

// One rate that the -b option accepts: its value, termios speed code and the
// text the setup block prints.
struct baudrate_entry {
    long value;
    speed_t code;
    const char* text;
};

inline constexpr std::array<baudrate_entry, 8> kBaudrates{{
    {1200, B1200, "1200"},
    {2400, B2400, "2400"},
    {4800, B4800, "4800"},
    {9600, B9600, "9600"},
    {19200, B19200, "19200"},
    {38400, B38400, "38400"},
    {57600, B57600, "57600"},
    {115200, B115200, "115200"},
}};

// Speed code of a -b value, or -1 when the rate is not in the table.
constexpr int baudrate_from_value(long value) {
    for (const auto& b : kBaudrates) {
        if (b.value == value) return static_cast<int>(b.code);
    }
    return -1;
}

// Decimal text of a speed code; "error" for a code not in the table.
constexpr const char* baudrate_to_string(int baudrate) {
    for (const auto& b : kBaudrates) {
        if (static_cast<int>(b.code) == baudrate) return b.text;
    }
    return "error";
}

// Write one line to standard error and end the process with status 1.
[[noreturn]] void Error_Quit(const char* msg);
[[noreturn]] void Error_Quit_Options(const char* msg);
