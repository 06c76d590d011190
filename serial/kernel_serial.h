// The kernel's serial interfaces, called directly: rates <termios.h> has no
// name for, RS-485, and the attributes themselves. The kernel's header
// clashes with <termios.h>, so they live in a source file of their own
// behind plain functions. Each returns false, with errno, on failure.
#pragma once

#include <cstdint>

#include "serial/line_settings.h"

bool read_attributes(int fd, LineAttributes& tty);
// Sets the attributes at once, the rest of the terminal's settings kept.
// Straight to the kernel: the C library's tcsetattr reads them back and
// fails when a pseudo-terminal, which has no frame, drops the parity asked.
bool write_attributes(int fd, const LineAttributes& tty);
// Runs the line at any rate through the termios2 interface (BOTHER), the
// rest of its attributes unchanged.
bool set_custom_rate(int fd, uint32_t rate);
// The output rate the kernel keeps for the line, as it really runs (a
// driver rounds a custom rate to what its clock can make); 0 when it cannot
// be read.
uint32_t custom_rate_of(int fd);
// Has the driver raise RTS while it sends and drop it after, as an RS-485
// transceiver needs; fails where the driver has no RS-485 mode.
bool enable_rs485(int fd);
