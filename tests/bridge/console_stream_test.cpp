// The console protocol's stream through the built relay, on a pseudo-terminal
// inside a network namespace of its own: a client that joins a busy stream
// with -r gets the history bracketed exactly by its events and then the live
// bytes, without a byte lost or repeated between them; and a client hears
// that the port is gone when its device is unplugged, and back when it
// returns, the stream going on after.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.h"
#include "process.h"
#include "pty_device.h"
#include "relay_client.h"

namespace {

using namespace std::chrono_literals;
using board_test::Child;
using relay_test::Frame;
using relay_test::Version;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kPort = 9000;
// Deadlines sized for the emulated ARM build and the sanitizer builds; the
// tests wait for events, never for fixed times.
constexpr milliseconds kStartLimit = 30s;
constexpr milliseconds kEventLimit = 20s;
// The whole stream through the relay: generous, as a busy machine under a
// sanitizer moves a few MiB a second.
constexpr milliseconds kStreamLimit = 90s;

constexpr std::string_view kHello =
    R"({"event":"hello","protocol":"board-console.1","write":false,"writers":"all"})";
constexpr std::string_view kLive = R"({"event":"live"})";

std::string port_event(std::string_view state) {
    return R"({"event":"port","state":")" + std::string(state) + R"("})";
}

// ------------------------------------------------------------------ client

// A client that offers the console protocol: events come as text frames,
// the device's bytes as binary ones.
class ConsoleClient {
public:
    explicit ConsoleClient(int port) {
        fd_ = board_test::connect_loopback(port, kEventLimit);
        EXPECT_GE(fd_, 0) << "connect: " << std::strerror(errno);
        if (fd_ < 0) return;
        EXPECT_TRUE(board_test::send_all(
            fd_, relay_test::handshake_request(Version::Rfc6455, port, "chat, board-console.1")));
        const auto deadline = Clock::now() + kEventLimit;
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos && receive(deadline)) {
        }
        EXPECT_NE(end, std::string::npos) << "no response: " << pending_;
        if (end == std::string::npos) return;
        const std::string response = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        EXPECT_EQ(response.rfind("HTTP/1.1 101 ", 0), 0u) << response;
        EXPECT_NE(response.find("\r\nSec-WebSocket-Protocol: board-console.1\r\n"),
                  std::string::npos)
            << response;
    }
    ~ConsoleClient() {
        if (fd_ >= 0) close(fd_);
    }
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    // The next frame, or none when the relay ended the connection, sent what
    // is no frame or was silent until the deadline.
    std::optional<Frame> next_frame(Clock::time_point deadline) {
        for (;;) {
            Frame f;
            const ssize_t used = relay_test::parse_frame(Version::Rfc6455, pending_, f);
            if (used < 0) {
                ADD_FAILURE() << "the client got bytes that are no frame";
                return std::nullopt;
            }
            if (used > 0) {
                pending_.erase(0, static_cast<size_t>(used));
                return f;
            }
            if (!receive(deadline)) return std::nullopt;
        }
    }

    // The next event, the device's bytes before it added to `bytes`; "<none>"
    // when none came within the limit.
    std::string next_event(std::string& bytes, milliseconds limit = kEventLimit) {
        const auto deadline = Clock::now() + limit;
        while (const std::optional<Frame> f = next_frame(deadline)) {
            if (f->close) return "<close>";
            if (!f->binary) return f->text;
            bytes += f->text;
        }
        return "<none>";
    }

private:
    bool receive(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
        char buffer[65536];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
};

// ------------------------------------------------------------------ fixture

class ConsoleStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!board_test::enter_own_network_namespace(why)) {
            GTEST_SKIP() << "the relay's process tests need a network namespace of their own: "
                         << why;
        }
        ASSERT_FALSE(pty_.slave.empty()) << "no pseudo-terminal";
    }

    // Ends the relay before the terminal closes, and fails on sanitizer
    // reports.
    void TearDown() override {
        if (relay_.pid > 0) kill(relay_.pid, SIGKILL);
        board_test::wait_exit(relay_, 10s);
        EXPECT_EQ(relay_.err.find("Sanitizer"), std::string::npos) << relay_.err;
        board_test::kill_child(relay_);
    }

    // Starts the relay on the terminal with `options` and waits until it
    // serves.
    void start_serving(const std::vector<std::string>& options) {
        std::vector<std::string> args{board_test::env_or_fail("TTYRELAY_BIN"),
                                      "-s",
                                      std::to_string(kPort),
                                      "-t",
                                      pty_.link,
                                      "-b",
                                      "115200",
                                      "-h",
                                      "local"};
        args.insert(args.end(), options.begin(), options.end());
        relay_ = board_test::spawn(args);
        ASSERT_GT(relay_.pid, 0);
        ASSERT_TRUE(board_test::wait_for_output(relay_, "\r\nServer Ready\r\n", kStartLimit))
            << relay_.out << relay_.err;
    }

    Child relay_;
    relay_test::Pty pty_;
};

// ---------------------------------------------------- a late joiner's replay

// The device's stream: 16-byte records, each its own number and a line feed,
// so that any run of it says where it lies and a lost or repeated packet
// shows.
constexpr size_t kRecord = 16;
std::string numbered_records(size_t bytes) {
    std::string out;
    out.reserve(bytes);
    char record[kRecord + 1];
    for (size_t k = 0; out.size() < bytes; ++k) {
        std::snprintf(record, sizeof record, "%015zu\n", k);
        out.append(record, kRecord);
    }
    out.resize(bytes);
    return out;
}

// The stream a late joiner meets, natively and under the sanitizers (under
// TSan beside two busy loops it takes some 3 s). Under the emulator, which
// translates every instruction of the relay and of the test, a quarter keeps
// the test well within its time, and the half written before the client
// joins still outgrows the history twice over.
constexpr size_t kStreamBytes = 4 * 1024 * 1024;
constexpr size_t kEmulatedStreamBytes = kStreamBytes / 4;
// The history the relay keeps (-r, KiB): well below what the device writes
// before the client joins, so the replay is the history's own cut.
constexpr size_t kHistoryKiB = 256;
// Far beyond the stream (--lag, KiB): however far a descheduled client falls
// behind, it is never cut off.
constexpr size_t kLagKiB = 16384;

// Writes the stream into the device from a thread of its own: freely up to
// three quarters (the client joins once half is written, so the join meets a
// flowing stream), then the rest once the client has its response, so that
// some of the stream is live for it however fast the first part went. Each
// write waits for room within the stream's limit: a relay that stopped
// reading fails the test instead of hanging it.
class StreamingDevice {
public:
    StreamingDevice(int master, const std::string& stream)
        : thread_([this, master, &stream] { write_all(master, stream); }) {}
    ~StreamingDevice() {
        tell(joined_);  // a client that never joined holds nothing up
        thread_.join();
    }
    StreamingDevice(const StreamingDevice&) = delete;
    StreamingDevice& operator=(const StreamingDevice&) = delete;

    void wait_until_half_written() { wait_for(half_written_); }
    void client_joined() { tell(joined_); }

private:
    void write_all(int master, std::string_view stream) {
        const auto deadline = Clock::now() + kStreamLimit;
        size_t at = 0;
        while (at < stream.size() && Clock::now() < deadline) {
            if (at >= stream.size() / 2) tell(half_written_);
            if (at >= stream.size() / 4 * 3) wait_for(joined_);
            pollfd p{master, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = write(master, stream.data() + at, stream.size() - at);
            if (n > 0) at += static_cast<size_t>(n);
        }
        tell(half_written_);
        EXPECT_EQ(at, stream.size()) << "the relay stopped reading the device";
    }

    void tell(bool& flag) {
        const std::lock_guard guard(lock_);
        flag = true;
        changed_.notify_all();
    }
    void wait_for(const bool& flag) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, kStreamLimit, [&] { return flag; });
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool half_written_ = false;
    bool joined_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

// What the joiner saw after its opening: the bytes its history event
// announced, the bytes between that event and `live`, and those after.
struct Joined {
    unsigned long long announced = 0;
    std::string replayed;
    std::string live;
};

// Reads the opening (hello, the port, the history and live) and then the
// live bytes until they end with the stream's last record.
Joined read_as_joiner(ConsoleClient& client, std::string_view stream) {
    Joined got;
    std::string before;
    EXPECT_EQ(client.next_event(before), kHello);
    EXPECT_EQ(client.next_event(before), port_event("open"));
    const std::string history = client.next_event(before);
    EXPECT_TRUE(before.empty()) << before.size() << " bytes before the history's event";
    EXPECT_EQ(std::sscanf(history.c_str(), R"({"event":"history","bytes":%llu})", &got.announced),
              1)
        << history;
    EXPECT_EQ(client.next_event(got.replayed), kLive);
    const std::string_view last = stream.substr(stream.size() - kRecord);
    const auto deadline = Clock::now() + kStreamLimit;
    while (!std::string_view(got.live).ends_with(last)) {
        const std::optional<Frame> f = client.next_frame(deadline);
        if (!f) break;
        EXPECT_TRUE(f->binary && !f->close) << "an event amid the live stream: " << f->text;
        got.live += f->text;
    }
    return got;
}

TEST_F(ConsoleStreamTest, ALateJoinerGetsExactlyTheAnnouncedHistoryThenTheLiveStreamWhole) {
    start_serving({"-r", std::to_string(kHistoryKiB), "--lag", std::to_string(kLagKiB)});
    ASSERT_TRUE(board_test::wait_for_output(relay_, "TTY Service Running\r\n", kEventLimit))
        << relay_.out;
    const bool emulated = !board_test::env_or_fail("BOARD_EMULATOR").empty();
    const std::string stream = numbered_records(emulated ? kEmulatedStreamBytes : kStreamBytes);

    Joined got;
    {
        ASSERT_EQ(fcntl(pty_.master, F_SETFL, O_NONBLOCK), 0);
        StreamingDevice device(pty_.master, stream);
        device.wait_until_half_written();
        ConsoleClient client(kPort);
        device.client_joined();
        got = read_as_joiner(client, stream);
    }

    EXPECT_GT(got.announced, 0u) << "no history replayed";
    EXPECT_LE(got.announced, kHistoryKiB * 1024);
    EXPECT_EQ(got.replayed.size(), got.announced)
        << "the bytes between history and live are not the announced count";
    ASSERT_FALSE(got.live.empty()) << "nothing came live";
    const std::string seen = got.replayed + got.live;
    ASSERT_LE(seen.size(), stream.size()) << "more bytes than the device wrote";
    const size_t from = stream.size() - seen.size();
    // The replay is the run right before the live bytes: any byte lost or
    // repeated where they meet would shift one against the other.
    EXPECT_TRUE(got.replayed == std::string_view(stream).substr(from, got.replayed.size()))
        << "the replay is not the stream's run before the live bytes";
    EXPECT_TRUE(got.live == std::string_view(stream).substr(from + got.replayed.size()))
        << "the live bytes do not follow the replay directly (" << got.live.size()
        << " live bytes, first '" << got.live.substr(0, kRecord) << "')";
}

// ------------------------------------------------------------- port events

constexpr std::string_view kMarker = "\x01sync";

// Sends a marker until the client has received it as device bytes: the port
// is open from then on, whatever the line dropped while it opened. Returns
// the events that came meanwhile.
std::vector<std::string> sync_stream(relay_test::Pty& pty, ConsoleClient& client) {
    // A marker written before the relay has opened the port is dropped with
    // the rest of what the line held: the next round's marker follows. Each
    // round outlasts the 0.5 s pause that ends a packet.
    constexpr int kRounds = 10;
    constexpr milliseconds kRound = 2s;
    std::vector<std::string> events;
    for (int round = 0; round < kRounds; ++round) {
        pty.send(kMarker);
        const auto deadline = Clock::now() + kRound;
        while (const std::optional<Frame> f = client.next_frame(deadline)) {
            if (f->close) return events;
            if (f->binary && f->text.find(kMarker) != std::string::npos) return events;
            if (!f->binary) events.push_back(f->text);
        }
    }
    ADD_FAILURE() << "the device's bytes never reached the client";
    return events;
}

struct OutageCase {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

// With -r the relay keeps the port open on its own; without it the port
// opens for the first client and its outages are ridden out for the clients.
const OutageCase kOutageCases[] = {
    {"OpenedForItsClients", {}},
    {"AlwaysOpenWithHistory", {"-r", "4"}},
};

class PortEventsTest : public ConsoleStreamTest,
                       public ::testing::WithParamInterface<OutageCase> {};

TEST_P(PortEventsTest, AnUnpluggedDeviceIsGoneOnceThenBackAndTheStreamGoesOn) {
    start_serving(GetParam().options);
    ConsoleClient client(kPort);
    std::string bytes;
    EXPECT_EQ(client.next_event(bytes), kHello);
    const std::string joined = client.next_event(bytes);
    EXPECT_EQ(client.next_event(bytes), kLive);
    std::vector<std::string> events = sync_stream(pty_, client);
    // A port opened for this client was closed when it joined.
    if (joined == port_event("closed")) {
        ASSERT_FALSE(events.empty()) << "the port opened without an event";
        EXPECT_EQ(events.front(), port_event("open"));
        events.erase(events.begin());
    } else {
        EXPECT_EQ(joined, port_event("open"));
    }
    EXPECT_TRUE(events.empty()) << events.front();

    pty_.unplug();
    EXPECT_EQ(client.next_event(bytes), port_event("gone"));
    // However often the relay tries the path meanwhile, the next event is
    // the return.
    board_test::drain(relay_, 1500ms);  // several attempts to open the path again
    pty_.plug();
    EXPECT_EQ(client.next_event(bytes), port_event("back"));

    events = sync_stream(pty_, client);
    EXPECT_TRUE(events.empty()) << events.front();
    constexpr std::string_view kAfter = "after the adapter came back";
    pty_.send(kAfter);
    bytes.clear();
    const auto deadline = Clock::now() + kEventLimit;
    while (!std::string_view(bytes).ends_with(kAfter)) {
        const std::optional<Frame> f = client.next_frame(deadline);
        ASSERT_TRUE(f && f->binary) << "the stream did not go on: " << bytes;
        bytes += f->text;
    }
    // Markers of the synchronisation that came late may precede it.
    std::string_view before(bytes);
    before.remove_suffix(kAfter.size());
    while (before.starts_with(kMarker)) before.remove_prefix(kMarker.size());
    EXPECT_TRUE(before.empty()) << "bytes the device never sent: " << bytes;
}

INSTANTIATE_TEST_SUITE_P(Outages, PortEventsTest, ::testing::ValuesIn(kOutageCases),
                         board_test::CaseName());

}  // namespace
