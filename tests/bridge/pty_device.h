// The device of the relay's process tests: a pseudo-terminal that the relay
// reaches through a symlink of its own, as a udev rule names an adapter.
// Unplugging hangs the line up and removes the link; plugging in makes a new
// terminal behind the same path. A terminal number the kernel hands out again
// can thus never lead a relay to another test's line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace relay_test {

struct Pty {
    int master = -1;
    std::string slave;
    std::string link;  // what the relay is given

    Pty() {
        char dir[] = "/tmp/relay_device_XXXXXX";
        if (mkdtemp(dir) != nullptr) link = std::string(dir) + "/serial";
        plug();
    }
    ~Pty() {
        unplug();
        if (!link.empty()) rmdir(link.substr(0, link.rfind('/')).c_str());
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void plug() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The relay must not inherit the device side: closing it here is how
        // a test hangs the line up.
        if (master >= 0) fcntl(master, F_SETFD, FD_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
        if (!link.empty() && symlink(slave.c_str(), link.c_str()) != 0) slave.clear();
    }

    void unplug() {
        if (!link.empty()) unlink(link.c_str());
        if (master >= 0) close(master);
        master = -1;
    }

    // The device sends these bytes.
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = write(master, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
};

}  // namespace relay_test
