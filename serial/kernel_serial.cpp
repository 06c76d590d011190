/*
 * Calls the kernel's serial ioctls directly: the attribute pair copies the four flag words and
 * VMIN/VTIME between the kernel's termios and LineAttributes, the rate pair goes through termios2
 * for rates with no B-constant, and enable_rs485 turns on the driver's RS-485 mode.
 */
#include "serial/kernel_serial.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

bool read_attributes(int fd, LineAttributes& tty) {
    termios kernel{};
    if (ioctl(fd, TCGETS, &kernel) != 0) return false;
    tty = {kernel.c_iflag, kernel.c_oflag,    kernel.c_cflag,
           kernel.c_lflag, kernel.c_cc[VMIN], kernel.c_cc[VTIME]};
    return true;
}

bool write_attributes(int fd, const LineAttributes& tty) {
    termios kernel{};
    // Reading first keeps every field LineAttributes does not carry, such as the other control
    // characters, as the kernel already had them.
    if (ioctl(fd, TCGETS, &kernel) != 0) return false;
    kernel.c_iflag = tty.iflag;
    kernel.c_oflag = tty.oflag;
    kernel.c_cflag = tty.cflag;
    kernel.c_lflag = tty.lflag;
    kernel.c_cc[VMIN] = tty.vmin;
    kernel.c_cc[VTIME] = tty.vtime;
    return ioctl(fd, TCSETS, &kernel) == 0;
}

bool set_custom_rate(int fd, uint32_t rate) {
    termios2 tty{};
    if (ioctl(fd, TCGETS2, &tty) != 0) return false;
    // BOTHER in place of a rate code makes the kernel take c_ospeed and c_ispeed as plain numbers.
    tty.c_cflag = (tty.c_cflag & ~CBAUD) | BOTHER;
    tty.c_cflag &= ~(CBAUD << IBSHIFT);  // the input rate follows the output rate
    tty.c_ospeed = rate;
    tty.c_ispeed = rate;
    return ioctl(fd, TCSETS2, &tty) == 0;
}

uint32_t custom_rate_of(int fd) {
    termios2 tty{};
    if (ioctl(fd, TCGETS2, &tty) != 0) return 0;
    return tty.c_ospeed;
}

bool enable_rs485(int fd) {
    serial_rs485 rs485{};
    rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    return ioctl(fd, TIOCSRS485, &rs485) == 0;
}
