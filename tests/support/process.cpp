#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace board_test {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Reads what is available on the child's pipes for at most `wait_ms`;
// returns false once both pipes are closed.
bool pump(Child& child, int wait_ms) {
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    if (child.out_fd < 0 && child.err_fd < 0) return false;
    if (poll(fds, 2, wait_ms) <= 0) return true;
    char buf[4096];
    int* const ends[2] = {&child.out_fd, &child.err_fd};
    std::string* const texts[2] = {&child.out, &child.err};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(*ends[i], buf, sizeof buf);
        if (n > 0) {
            texts[i]->append(buf, static_cast<size_t>(n));
        } else {
            close(*ends[i]);
            *ends[i] = -1;
        }
    }
    return true;
}

}  // namespace

std::string env_or_fail(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        ADD_FAILURE() << name << " is not set (run the tests through ctest)";
        return {};
    }
    return v;
}

Child spawn(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    if (const char* emu = std::getenv("BOARD_EMULATOR")) words = split_words(emu);
    words.insert(words.end(), argv.begin(), argv.end());

    int out[2];
    int err[2];
    Child child;
    if (pipe2(out, O_CLOEXEC) != 0) return child;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return child;
    }
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);

    child.pid = fork();
    if (child.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    child.out_fd = out[0];
    child.err_fd = err[0];
    return child;
}

bool wait_for_output(Child& child, std::string_view needle, std::chrono::milliseconds limit,
                     bool from_stderr) {
    const auto deadline = Clock::now() + limit;
    const std::string& text = from_stderr ? child.err : child.out;
    while (text.find(needle) == std::string::npos) {
        const int left = remaining_ms(deadline);
        if (left == 0 || !pump(child, left)) return text.find(needle) != std::string::npos;
    }
    return true;
}

void drain(Child& child, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (remaining_ms(deadline) > 0 && pump(child, remaining_ms(deadline))) {
    }
}

int wait_exit(Child& child, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (child.pid > 0) {
        const pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.pid = -1;
            drain(child, 1s);
            return status;
        }
        if (remaining_ms(deadline) == 0) {
            kill_child(child);
            return -1;
        }
        pump(child, 10);
    }
    return -1;
}

void kill_child(Child& child) {
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    for (int* fd : {&child.out_fd, &child.err_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int connect_loopback(int port, std::chrono::milliseconds limit, const std::string& address) {
    const auto deadline = Clock::now() + limit;
    sockaddr_storage addr{};
    socklen_t size = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof v6;
    } else {
        ADD_FAILURE() << "not an address: " << address;
        return -1;
    }
    for (;;) {
        const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0) return fd;
        close(fd);
        if (remaining_ms(deadline) == 0) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

bool ipv6_loopback_usable(std::string& why) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("no IPv6 socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!bound) why = std::string("::1 cannot be bound: ") + std::strerror(errno);
    close(fd);
    return bound;
}

bool default_to_ipv6_only_sockets() {
    const int fd = open("/proc/sys/net/ipv6/bindv6only", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool set = write(fd, "1", 1) == 1;
    close(fd);
    return set;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string recv_bytes(int fd, size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    char buf[8192];
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        const size_t want = std::min(sizeof buf, count - got.size());
        const ssize_t n = recv(fd, buf, want, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

std::string recv_until_close(int fd, std::chrono::milliseconds limit) {
    return recv_bytes(fd, static_cast<size_t>(-1), limit);
}

bool enter_own_network_namespace(std::string& why) {
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (!up) why = std::string("bringing lo up: ") + std::strerror(errno);
    close(fd);
    return up;
}

}  // namespace board_test
