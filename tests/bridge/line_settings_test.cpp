// The line settings of the command line and the terminal attributes they
// make. A pseudo-terminal forces 8 data bits and no parity whatever is
// asked, so the attributes are checked here, value by value.
#include "serial/line_settings.h"

#include <termios.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Frame, EveryValueMakesItsFlagsAndItsName) {
    const struct {
        const char* text;
        tcflag_t size;
        tcflag_t parity;  // PARENB, PARODD, CMSPAR as set
        bool two_stop_bits;
        const char* name;
    } cases[] = {
        {"8N1", CS8, 0, false, "8N1"},
        {"7E1", CS7, PARENB, false, "7E1"},
        {"7e1", CS7, PARENB, false, "7E1"},
        {"8O2", CS8, PARENB | PARODD, true, "8O2"},
        {"6M1", CS6, PARENB | CMSPAR | PARODD, false, "6M1"},
        {"5S2", CS5, PARENB | CMSPAR, true, "5S2"},
        {"8n2", CS8, 0, true, "8N2"},
    };
    for (const auto& c : cases) {
        const std::optional<Frame> frame = parse_frame(c.text);
        ASSERT_TRUE(frame) << c.text;
        EXPECT_EQ(frame_name(*frame), c.name);
        LineSettings line;
        line.frame = *frame;
        // Start from every flag set: the frame's own must clear the others.
        LineAttributes tty{~0u, ~0u, ~0u, ~0u, 1, 5};
        set_line_attributes(tty, line);
        EXPECT_EQ(tty.cflag & CSIZE, c.size) << c.text;
        EXPECT_EQ(tty.cflag & (PARENB | PARODD | CMSPAR), c.parity) << c.text;
        EXPECT_EQ((tty.cflag & CSTOPB) != 0, c.two_stop_bits) << c.text;
        EXPECT_EQ(tty.cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD)) << c.text;
        EXPECT_EQ(tty.cflag & CRTSCTS, 0u) << c.text;
    }
    for (const char* bad : {"", "8N", "8N12", "4N1", "9N1", "8X1", "8N3", "8N0", "N81", " 8N1"})
        EXPECT_FALSE(parse_frame(bad)) << '"' << bad << '"';
}

TEST(FlowControl, EachModeSetsItsFlagsAndNoOther) {
    const struct {
        const char* text;
        tcflag_t cflag;  // CRTSCTS as set
        tcflag_t iflag;  // IXON, IXOFF as set
    } cases[] = {
        {"none", 0, 0},
        {"rtscts", CRTSCTS, 0},
        {"xonxoff", 0, IXON | IXOFF},
    };
    for (const auto& c : cases) {
        const std::optional<FlowControl> flow = parse_flow(c.text);
        ASSERT_TRUE(flow) << c.text;
        EXPECT_EQ(flow_name(*flow), c.text);
        LineSettings line;
        line.flow = *flow;
        LineAttributes tty{~0u, ~0u, ~0u, ~0u, 1, 5};
        set_line_attributes(tty, line);
        EXPECT_EQ(tty.cflag & CRTSCTS, c.cflag) << c.text;
        EXPECT_EQ(tty.iflag & (IXON | IXOFF | IXANY), c.iflag) << c.text;
    }
    for (const char* bad : {"", "None", "rts", "xon", "hardware"})
        EXPECT_FALSE(parse_flow(bad)) << '"' << bad << '"';
}

TEST(LineAttributes, TheLineIsRawAndItsReadsNeverWait) {
    LineAttributes tty{~0u, ~0u, ~0u, ~0u, 1, 5};
    set_line_attributes(tty, LineSettings{});
    EXPECT_EQ(tty.iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), 0u);
    EXPECT_EQ(tty.lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tty.oflag & OPOST, 0u);
    EXPECT_EQ(tty.vmin, 0);
    EXPECT_EQ(tty.vtime, 0);
}

TEST(Rates, StandardRatesGoInTheFlagsAndOthersLeaveThemAlone) {
    const struct {
        uint32_t rate;
        std::optional<uint32_t> code;
    } cases[] = {
        {50, B50},
        {134, B134},
        {1200, B1200},
        {9600, B9600},
        {115200, B115200},
        {230400, B230400},
        {921600, B921600},
        {4000000, B4000000},
        {250000, std::nullopt},
        {3840, std::nullopt},
        {9601, std::nullopt},
        {4000001, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standard_speed(c.rate), c.code) << c.rate;
        LineSettings line;
        line.rate = c.rate;
        // The input speed bits too: the input rate follows the output rate.
        LineAttributes tty{0, 0, B38400 | (CIBAUD & ~(CIBAUD >> 1)), 0, 0, 0};
        set_line_attributes(tty, line);
        EXPECT_EQ(tty.cflag & CBAUD, c.code.value_or(B38400)) << c.rate;
        if (c.code) {
            EXPECT_EQ(tty.cflag & CIBAUD, 0u) << c.rate;
            EXPECT_EQ(rate_of_speed(tty.cflag), c.rate);
        }
    }
    // The kernel's BOTHER, a custom rate, names none.
    EXPECT_EQ(rate_of_speed(CBAUDEX), 0u);
}

}  // namespace
