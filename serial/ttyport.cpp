// Serial port access (a raw line of the settings given, packets cut by a
// pause, a line feed or their size) and the serial reader thread that hands
// each batch of packets to the sinks the entry set.
#include "serial/ttyport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/console.h"
#include "base/thread.h"
#include "net/connection.h"
#include "serial/kernel_serial.h"
#include "serial/modem_lines.h"
#include "serial/utf8.h"

namespace {

namespace console = base::console;

// Pauses between attempts to open a port that is away: short at first, for
// an adapter being plugged back in, then long enough to cost nothing.
constexpr auto kReopenFirstPause = std::chrono::milliseconds(500);
constexpr auto kReopenLastPause = std::chrono::seconds(5);

// Whether the line has hung up (a USB adapter pulled, a pseudo-terminal's
// other side closed). Reads then return 0 at once, like a silent line, and
// reading again would spin at full speed; so it counts as a read failure.
bool line_hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The port as the writer thread sees it. The lock guards the descriptors'
// lifetime: the reader opens and closes them under it, the writer holds it
// for the whole message, so a descriptor is never closed under a write.
std::mutex port_lock;
// Signalled, under port_lock, when the port opens or an attempt to open it
// fails: a message that came before the port was open waits for either.
std::condition_variable port_changed;
uint64_t failed_opens = 0;  // under port_lock
// How long a message waits for the port to open: the reader opens it within
// moments of a client's arrival and says at once when it cannot, so only a
// message whose sender left before the port opened waits this long.
constexpr auto kOpenWait = std::chrono::seconds(5);
const ttyport_t* writable_port = nullptr;
// A second, non-blocking descriptor of the port: the writer must notice a
// port being closed while it waits for the device, and the reader's
// descriptor must stay blocking for its timed reads.
int write_fd = -1;
// Set while the reader closes the port: the writer gives up its message
// rather than hold the reader until the device takes it.
std::atomic<bool> port_closing{false};
// How soon a writer waiting for the device notices the port closing.
constexpr auto kClosingCheck = std::chrono::milliseconds(100);

// One thing for the device: a client's message, or a console client's
// request, which goes in the same queue so that it follows the bytes sent
// before it (a BREAK after the line typed, as the client sent them).
struct DeviceItem {
    std::string bytes;
    std::optional<relay::serial::Request> request;
    std::promise<base::Result<base::Done>> outcome;  // of the request
};

// Clients' messages and requests on their way to the device, in arrival
// order; a message counts against the capacity until it is written, a
// request not at all (its sender waits for it, so each client has at most
// one queued). `queue_lock` guards them.
std::mutex queue_lock;
std::condition_variable queue_ready;
std::deque<DeviceItem> queued;
std::size_t queued_bytes = 0;
std::size_t queue_capacity = 0;

using PortLock = std::unique_lock<std::mutex>;
using relay::serial::PortState;

void set_open_port(ttyport_t* port, int fd) {
    const PortLock guard(port_lock);
    port->fd = fd;
    if (port->clients_write) {
        write_fd = open(port->portname, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        writable_port = port;
        port_changed.notify_all();
    }
}

void report_failed_open() {
    const PortLock guard(port_lock);
    ++failed_opens;
    port_changed.notify_all();
}

void close_port(ttyport_t* port) {
    port_closing = true;
    const PortLock guard(port_lock);
    port_closing = false;
    if (write_fd >= 0) close(write_fd);
    write_fd = -1;
    ttyport_close(port->fd);
    port->fd = -1;
}

// Opens the port, trying again with growing pauses while a client is listed
// (or for good when the port is always open):
// a device that is away (an adapter unplugged, a device still booting) may
// come back, and the clients are kept for it. `outage_reported` tells whether
// the console already says the port is lost. With `discard_stale`, what the
// line held before it opened is dropped: bytes nobody read while no one
// watched are not news. False when every client left before the port opened.
bool open_port_for_clients(ttyport_t* port, bool outage_reported, bool discard_stale) {
    std::chrono::milliseconds pause = kReopenFirstPause;
    for (;;) {
        const base::Result<OpenPort> opened = ttyport_open(port->portname, port->line);
        if (opened) {
            if (discard_stale) tcflush(opened->fd, TCIFLUSH);
            set_open_port(port, opened->fd);
            port->sinks.port_changed(outage_reported ? PortState::kBack : PortState::kOpen);
            if (outage_reported) console::linef("Port %s is back", port->portname);
            console::line("TTY Service Running");
            return true;
        }
        if (!outage_reported) {
            console::linef("Failed to open port %s: %s; trying again while clients are connected",
                           port->portname, std::strerror(opened.failure().error));
            outage_reported = true;
            port->sinks.port_changed(PortState::kGone);
        }
        report_failed_open();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kReopenLastPause);
        if (!port->always_open && !port->sinks.audience()) return false;
    }
}

// The packets of one batch; only the serial reader uses it.
constexpr std::size_t kBatchPackets = kSerialBatchPackets;
struct Batch {
    // Each packet as the clients get it: text a browser accepts (bytes that
    // are not UTF-8, a Latin-1 degree sign or line noise, would make it drop
    // the connection), or with --binary the raw bytes.
    char text[kBatchPackets][TTYPORT_PACKET_MAX * relay::UTF8_REPAIR_GROWTH];
    std::string_view texts[kBatchPackets];
    // The device's bytes of each packet, for console clients and the
    // history; the texts themselves with --binary.
    char raw[kBatchPackets][TTYPORT_PACKET_MAX];
    std::string_view raws[kBatchPackets];
    std::size_t count;
    int last_read;   // result of the last packet read
    int read_error;  // errno of a failed read
};
Batch batch;

// Reads the first packet as it comes (up to its end: a pause, a line feed or
// the size cut), then more only while whole packets have already arrived: a
// quiet line is relayed packet by packet, at once; a busy one in batches,
// each packet cut exactly as it would be alone.
void read_batch(const ttyport_t* port, ttyport_packet_t* packet) {
    batch.count = 0;
    do {
        batch.last_read =
            ttyport_read_relay_packet(port->fd, port->packets, packet, batch.count == 0);
        if (batch.last_read < 0) batch.read_error = errno;
        if (batch.last_read <= 0) return;
        char* const text = batch.text[batch.count];
        const auto len = static_cast<std::size_t>(batch.last_read);
        if (port->packets.binary) {
            std::memcpy(text, packet->text, len);
            batch.texts[batch.count] = std::string_view(text, len);
            batch.raws[batch.count] = std::string_view(text, len);
        } else {
            batch.texts[batch.count] =
                std::string_view(text, relay::utf8_repair(packet->text, len, text));
            std::memcpy(batch.raw[batch.count], packet->text, len);
            batch.raws[batch.count] = std::string_view(batch.raw[batch.count], len);
        }
        ++batch.count;
    } while (batch.count < kBatchPackets);
}

enum class RelayEnd { NoClient, ReadFailed };

// Relays packets from the open port until one finds no client (unless the
// port stays open for the history) or a read fails. The port is closed
// either way.
RelayEnd relay_packets(ttyport_t* port, ttyport_packet_t* packet) {
    *packet = {};  // nothing of a line closed before is relayed now
    for (;;) {
        read_batch(port, packet);
        const std::span<const std::string_view> packets(batch.texts, batch.count);
        const std::span<const std::string_view> raws(batch.raws, batch.count);
        if (port->sinks.broker != nullptr) port->sinks.broker(packets);
        const bool listened =
            batch.count == 0 || port->sinks.clients(packets, raws) || port->always_open;
        if (listened && batch.last_read >= 0) continue;
        close_port(port);
        port->sinks.port_changed(batch.last_read >= 0 ? PortState::kClosed : PortState::kGone);
        if (batch.last_read >= 0) return RelayEnd::NoClient;
        console::linef("Lost port %s: %s; trying again while clients are connected", port->portname,
                       std::strerror(batch.read_error));
        return RelayEnd::ReadFailed;
    }
}

}  // namespace

namespace {

// A UART's receiver tolerates a few percent of rate error; a driver that
// runs the line further from the rate asked garbles every byte.
constexpr uint32_t kRateTolerancePercent = 2;

bool near_rate(uint32_t in_use, uint32_t asked) {
    const uint64_t difference = in_use > asked ? in_use - asked : asked - in_use;
    return difference * 100 <= uint64_t{asked} * kRateTolerancePercent;
}

// The failure of a step on an open terminal, with the system's reason.
base::Failure refused(const std::string& what) {
    const int error = errno;
    return base::Failure{error, "TTY serial port " + what + ": " + std::strerror(error)};
}

// The failure of a device that cannot be used at all: the line, then the
// cause with the path, the reason and the fix.
base::Failure unusable(const char* what, const char* portname, int error, const char* fix) {
    std::string words = std::string(what) + "\n" + portname + ": " + std::strerror(error);
    if (fix != nullptr) words.append("; ").append(fix);
    return base::Failure{error, std::move(words)};
}

base::Failure open_failure(const char* portname, int error) {
    const char* fix = nullptr;
    if (error == EACCES || error == EPERM)
        fix =
            "the relay's user may not open it: add that user to the device's group (ls -l "
            "shows it, usually dialout)";
    if (error == ENOENT) fix = "check the path, and that the adapter is plugged in";
    return unusable("TTY serial port not found!", portname, error, fix);
}

// Sets the line's attributes and rate on an open terminal; the rate in use
// on success.
base::Result<OpenPort> set_line(int fd, const LineSettings& line) {
    const char* const kSettings = "refuses its settings";
    const std::string rate = "refuses the rate of " + std::to_string(line.rate) + " baud";
    LineAttributes tty;
    if (!read_attributes(fd, tty)) return refused(kSettings);
    set_line_attributes(tty, line);
    if (!write_attributes(fd, tty)) return refused(kSettings);
    const bool standard = standard_speed(line.rate).has_value();
    if (!standard && !set_custom_rate(fd, line.rate)) return refused(rate);
    // A driver that cannot make a rate keeps another one and says so only
    // in the attributes it keeps.
    uint32_t in_use = 0;
    if (standard) {
        if (!read_attributes(fd, tty)) return refused(kSettings);
        in_use = rate_of_speed(tty.cflag);
    } else {
        in_use = custom_rate_of(fd);
    }
    if (!near_rate(in_use, line.rate)) {
        errno = EINVAL;
        return refused(rate);
    }
    if (line.rs485 && !enable_rs485(fd)) return refused("has no RS-485 mode (--rs485)");
    return OpenPort{fd, in_use};
}

// A silent line with nothing held is waited on without a bound: the reader
// sleeps until the device speaks, instead of waking once per gap.
constexpr int kNoBound = -1;

// Waits up to `timeout_ms` for bytes (or a hang-up) on the line: 1 when
// there is something to read, 0 when the time passed, -1 with errno on
// failure.
int await_line(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_ms);
    if (ready > 0 && (p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

}  // namespace

base::Result<OpenPort> ttyport_open(const char* portname, const LineSettings& line) {
    const int fd = open(portname, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd < 0) return open_failure(portname, errno);
    // Anything but a terminal (a regular file, /dev/null) would read end of
    // file for ever, which the reader could not tell from a silent line.
    base::Result<OpenPort> opened =
        isatty(fd) != 0 ? set_line(fd, line)
                        : unusable("TTY serial port is not a terminal!", portname, ENOTTY,
                                   "give the path of a serial device, such as /dev/ttyUSB0");
    if (!opened) ttyport_close(fd);
    return opened;
}

void ttyport_close(int fd) { close(fd); }

int ttyport_read_relay_packet(int fd, const PacketRules& rules, ttyport_packet_t* p, bool wait) {
    p->have -= p->len;
    std::memmove(p->text, p->text + p->len, static_cast<std::size_t>(p->have));
    p->len = 0;
    bool gap_passed = false;
    for (;;) {
        const std::string_view pending(p->text, static_cast<std::size_t>(p->have));
        p->len = static_cast<int>(packet_length(pending, rules, gap_passed));
        if (p->len > 0 || gap_passed) return p->len;
        const int timeout_ms =
            !wait ? 0 : (p->have == 0 ? kNoBound : static_cast<int>(rules.gap.count()));
        const int ready = await_line(fd, timeout_ms);
        if (ready == 0 && !wait) return 0;
        gap_passed = ready == 0;
        ssize_t n = 0;
        if (ready > 0) {
            n = read(fd, p->text + p->have, static_cast<std::size_t>(TTYPORT_PACKET_MAX - p->have));
            if (n == 0 && line_hung_up(fd)) {
                errno = EIO;
                n = -1;
            }
        }
        if (ready < 0 || n < 0) {
            p->have = 0;
            return -1;
        }
        p->have += static_cast<int>(n);
    }
}

void tty_service_cleanup(void* args) {
    auto* port = static_cast<ttyport_t*>(args);
    console::line("TTY Service Clenaup");
    if (port->fd >= 0) close_port(port);
}

// Nothing cancels the serial reader today. The deferred cancellation and
// the cleanup step are kept so that anything that ever does (a shutdown
// that joins its threads, say) stops it only at a wait and finds the port
// closed behind it, never left open for a writer to use.
void* tty_service(void* args) {
    auto* port = static_cast<ttyport_t*>(args);
    ttyport_packet_t packet{};
    port->fd = -1;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_cleanup_push(tty_service_cleanup, port);
    bool outage = false;  // the port was lost while clients were listed
    // With the history the port stays open: what it held at start-up is
    // the only stale part; a port reopened after an outage keeps what the
    // device said meanwhile.
    bool started = false;
    for (;;) {
        if (!outage) {
            console::line("TTY Service Ready");
            if (!port->always_open) port->sinks.await_audience();
        }
        if (!open_port_for_clients(port, outage, !port->always_open || !started)) {
            outage = false;
            continue;
        }
        started = true;
        outage = relay_packets(port, &packet) == RelayEnd::ReadFailed;
    }
    pthread_cleanup_pop(0);
}

namespace {

// Whether the port is open for writing, waiting (port_lock held through
// `guard`, released while it waits) while the reader is opening it: a
// client may send the moment it is listed, before the reader has seen it.
bool port_open_for_writing(PortLock& guard) {
    const uint64_t failures = failed_opens;
    return port_changed.wait_for(guard, kOpenWait, [failures] {
        return write_fd >= 0 || failed_opens != failures;
    }) && write_fd >= 0;
}

// Writes one message whole to the port, at the device's pace; a console
// line says what became of one that could not be.
void write_to_port(const std::string& message) {
    PortLock guard(port_lock);
    if (!port_open_for_writing(guard)) {
        console::line("Client text dropped: the port could not be opened");
        return;
    }
    std::size_t done = 0;
    while (done < message.size()) {
        done += net::write_until(write_fd, std::string_view(message).substr(done),
                                 net::deadline_in(kClosingCheck), ::write);
        const bool failed = done < message.size() && errno != EAGAIN && errno != EWOULDBLOCK;
        if (done < message.size() && (failed || port_closing.load())) {
            console::linef("Client text dropped: port %s took %zu of %zu bytes",
                           writable_port->portname, done, message.size());
            return;
        }
    }
}

// Carries a console client's request out on the open port, under the port
// lock like a message, so the descriptor stays open under it; its waits end
// early when the reader begins to close the port.
base::Result<base::Done> carry_out_on_port(const relay::serial::Request& request) {
    PortLock guard(port_lock);
    if (!port_open_for_writing(guard)) {
        return base::Failure{0, "the port is not open (the device is away)"};
    }
    relay::modem_lines::Device device(write_fd, port_closing);
    return relay::modem_lines::carry_out(request, device);
}

[[noreturn]] void* write_queued_messages(void*) {
    for (;;) {
        DeviceItem item;
        {
            std::unique_lock lock(queue_lock);
            queue_ready.wait(lock, [] { return !queued.empty(); });
            item = std::move(queued.front());
            queued.pop_front();
        }
        if (item.request) {
            item.outcome.set_value(carry_out_on_port(*item.request));
            continue;
        }
        write_to_port(item.bytes);
        const std::lock_guard guard(queue_lock);
        queued_bytes -= item.bytes.size();
    }
}

}  // namespace

bool ttyport_write_message(const char* text, std::size_t len) {
    const std::lock_guard guard(queue_lock);
    if (len > queue_capacity - queued_bytes) {
        console::linef(
            "Client text refused: %zu bytes do not fit in the write queue "
            "(%zu of %zu bytes free)",
            len, queue_capacity - queued_bytes, queue_capacity);
        return false;
    }
    queued.push_back({std::string(text, len), std::nullopt, {}});
    queued_bytes += len;
    queue_ready.notify_one();
    return true;
}

base::Result<base::Done> ttyport_request(const relay::serial::Request& request) {
    std::future<base::Result<base::Done>> outcome;
    {
        const std::lock_guard guard(queue_lock);
        queued.push_back({{}, request, {}});
        outcome = queued.back().outcome.get_future();
        queue_ready.notify_one();
    }
    return outcome.get();
}

base::Result<base::Done> ttyport_start_writer(std::size_t bytes) {
    queue_capacity = bytes;
    return base::start_thread(write_queued_messages, nullptr);
}
