// The built relay under load: a thousand clients held at once while numbered
// lines stream through a pseudo-terminal; every client must receive every
// byte, in order. A test of correctness: the memory each idle client costs
// the relay is printed for the record, never judged here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "relay_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 9000;
constexpr size_t kClients = 1000;
constexpr int kLines = 4000;
// Descriptors for the clients' ends in this process and their twins in the
// relay, with room for everything else either process holds.
constexpr rlim_t kDescriptors = 2 * kClients + 256;
// Bounds for each phase, sized for the emulated and sanitizer builds.
constexpr auto kStartLimit = 30s;
constexpr auto kPhaseLimit = 120s;
// Longer than the relay's 0.5 s packet pause, so each marker is a packet.
constexpr auto kMarkerInterval = 700ms;
constexpr std::string_view kSyncMarker = "\x01sync";

struct LoadClient {
    int fd = -1;
    std::string pending;  // received, not yet parsed
    std::string text;     // the stream after its first marker, markers left out
    bool responded = false;
    bool synced = false;
    bool failed = false;
};

std::string numbered_lines() {
    std::string all;
    char line[32];
    for (int i = 0; i < kLines; ++i) {
        std::snprintf(line, sizeof line, "line %06d \xC2\xB0\n", i);
        all += line;
    }
    return all;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Takes the 101 response, then whole frames, off the front of what arrived.
void parse_arrivals(LoadClient& c) {
    if (!c.responded) {
        const size_t end = c.pending.find("\r\n\r\n");
        if (end == std::string::npos) return;
        c.failed = c.pending.compare(
                       0, end + 4,
                       relay_test::handshake_response(relay_test::Version::Rfc6455, kPort)) != 0;
        c.responded = true;
        c.pending.erase(0, end + 4);
    }
    relay_test::Frame f;
    for (ssize_t used; !c.failed && (used = relay_test::parse_frame(relay_test::Version::Rfc6455,
                                                                    c.pending, f)) != 0;) {
        if (used < 0 || f.close) {
            c.failed = true;
            break;
        }
        c.pending.erase(0, static_cast<size_t>(used));
        if (f.text == kSyncMarker) {
            c.synced = true;
        } else if (c.synced) {
            c.text += f.text;
        }
    }
}

// Reads whatever the relay sent to any client, for at most `limit`.
void receive_for(std::vector<LoadClient>& clients, std::chrono::milliseconds limit) {
    std::vector<pollfd> fds;
    for (const LoadClient& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return;
    char buf[65536];
    for (size_t i = 0; i < clients.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(clients[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            clients[i].failed = true;
            clients[i].fd = -1;  // closed below, by the owner of the list
            close(fds[i].fd);
            continue;
        }
        if (n > 0) clients[i].pending.append(buf, static_cast<size_t>(n));
        parse_arrivals(clients[i]);
    }
}

template <typename Done>
bool receive_until(std::vector<LoadClient>& clients, Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!std::all_of(clients.begin(), clients.end(), done)) {
        if (Clock::now() >= deadline) return false;
        receive_for(clients, 50ms);
    }
    return true;
}

class RelayLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!board_test::enter_own_network_namespace(why))
            GTEST_SKIP() << "needs a network namespace: " << why;
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kDescriptors) {
            GTEST_SKIP() << "needs " << kDescriptors << " descriptors, the hard limit is "
                         << limit.rlim_max;
        }
        limit.rlim_cur = std::max(limit.rlim_cur, kDescriptors);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        relay_ =
            board_test::spawn({board_test::env_or_fail("TTYRELAY_BIN"), "-s", std::to_string(kPort),
                               "-t", ptsname(master_), "-b", "115200", "-h", "local",
                               // every client comes from loopback
                               "--per-address", "4096"});
        ASSERT_TRUE(board_test::wait_for_output(relay_, "Server Ready", kStartLimit))
            << relay_.out << relay_.err;
    }
    void TearDown() override {
        for (LoadClient& c : clients_) {
            if (c.fd >= 0) close(c.fd);
        }
        board_test::kill_child(relay_);
        EXPECT_EQ(relay_.err.find("Sanitizer"), std::string::npos) << relay_.err;
        if (master_ >= 0) close(master_);
    }

    void device_writes(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = write(master_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    int master_ = -1;
    board_test::Child relay_;
    std::vector<LoadClient> clients_;
};

TEST_F(RelayLoadTest, AThousandClientsEachReceiveEveryLineInOrder) {
    const long base_kib = resident_kib(relay_.pid);
    const std::string request = relay_test::handshake_request(relay_test::Version::Rfc6455, kPort);
    clients_.resize(kClients);
    for (LoadClient& c : clients_) {
        c.fd = board_test::connect_loopback(kPort);
        ASSERT_GE(c.fd, 0) << "client " << (&c - clients_.data());
        ASSERT_TRUE(board_test::send_all(c.fd, request));
        receive_for(clients_, 0ms);  // keeps the relay's early answers moving
        // The console's record of each join, read as it comes: a thousand
        // lines fill a pipe, and a console nobody reads holds the relay up.
        board_test::drain(relay_, 1ms);
    }
    ASSERT_TRUE(receive_until(
        clients_, [](const LoadClient& c) { return c.responded || c.failed; }, kPhaseLimit));

    // Markers until every client has one: from then on all are listed.
    const auto deadline = Clock::now() + kPhaseLimit;
    while (!std::all_of(clients_.begin(), clients_.end(),
                        [](const LoadClient& c) { return c.synced || c.failed; })) {
        ASSERT_LT(Clock::now(), deadline) << "not every client was listed";
        device_writes(kSyncMarker);
        receive_until(
            clients_, [](const LoadClient& c) { return c.synced || c.failed; }, kMarkerInterval);
    }
    receive_for(clients_, kMarkerInterval);  // the last marker's packet ends before the lines
    board_test::drain(relay_, 100ms);
    const long held_kib = resident_kib(relay_.pid);
    std::printf(
        "relay resident memory: %ld KiB idle, %ld KiB with %zu clients, %.1f KiB per client\n",
        base_kib, held_kib, kClients, static_cast<double>(held_kib - base_kib) / kClients);

    const std::string lines = numbered_lines();
    std::thread device([&] { device_writes(lines); });
    const bool complete = receive_until(
        clients_, [&](const LoadClient& c) { return c.failed || c.text.size() >= lines.size(); },
        kPhaseLimit);
    device.join();
    EXPECT_TRUE(complete) << "the stream did not reach every client in time";
    for (size_t i = 0; i < clients_.size(); ++i) {
        const LoadClient& c = clients_[i];
        ASSERT_FALSE(c.failed) << "client " << i << " was refused, dropped or sent a bad frame";
        ASSERT_TRUE(c.text == lines) << "client " << i << " received " << c.text.size() << " of "
                                     << lines.size() << " bytes, or other bytes";
    }
}

}  // namespace
