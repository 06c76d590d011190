// Serial port access and the serial reader thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "serial/line_settings.h"
#include "serial/packets.h"
#include "serial/requests.h"

// The most packets the serial reader hands on at once: a busy line is
// relayed in batches, so that each client costs one send per batch rather
// than one per packet. Enough to cut the sends some thirtyfold; few enough
// that a client takes its share of a batch quickly.
inline constexpr std::size_t kSerialBatchPackets = 32;

// Where the serial reader's packets and the port's changes go, and whom it
// waits for: the entry sets them, so that the reader knows neither the
// clients nor the broker.
struct SerialSinks {
    // Hands a batch of packets to the listed clients: each packet's text as
    // the clients get it, and the device's raw bytes of the same packet (for
    // console clients and the history); false when none was listed.
    bool (*clients)(std::span<const std::string_view> texts,
                    std::span<const std::string_view> raws) = nullptr;
    // Hands a copy of the batch to the broker; null without one.
    void (*broker)(std::span<const std::string_view> packets) = nullptr;
    // Waits, without a bound, until a client is listed.
    void (*await_audience)() = nullptr;
    // Whether a client is listed now.
    bool (*audience)() = nullptr;
    // Tells the port's new state (open, closed, gone, back).
    void (*port_changed)(relay::serial::PortState state) = nullptr;
};

// Serial settings handed from the main thread to the serial reader thread.
typedef struct ttyport {
    SerialSinks sinks;    // where the packets go
    LineSettings line;    // rate, frame, flow control, RS-485
    PacketRules packets;  // where the stream is cut into messages
    char portname[256];   // device path, at most 255 characters
    int32_t fd;           // written only by the serial reader thread
    bool clients_write;   // clients' messages go to the device
    bool always_open;     // read from start-up, with or without clients
} ttyport_t;

// An opened port: its descriptor and the rate the line runs at.
struct OpenPort {
    int fd = -1;
    uint32_t rate = 0;
};

// Opens the device (not as the controlling terminal) and makes it the line
// `line` describes; on any failure the device is closed again. The
// failure's error is the system's reason; its words are the line an
// operator reads, and for a device that cannot be opened or is no terminal
// a second line (after a line feed) with the path, the reason and the fix.
base::Result<OpenPort> ttyport_open(const char* portname, const LineSettings& line);
void ttyport_close(int fd);

void* tty_service(void* args);

// Queues one client's message for the device: a thread of its own writes
// the queued messages in turn, each whole and at the device's pace, never
// mixed. False (with a console line) when the message does not fit in what
// the queue still holds: nothing of it reaches the device.
bool ttyport_write_message(const char* text, std::size_t len);
// Carries a console client's request out on the device, after the messages
// queued before it, and waits for how it ended (the device's own time, at
// most a few seconds beyond the request's length once its turn comes).
base::Result<base::Done> ttyport_request(const relay::serial::Request& request);
// Starts the thread that writes queued messages, with a queue of `bytes`.
base::Result<base::Done> ttyport_start_writer(std::size_t bytes);
void tty_service_cleanup(void* args);

// One packet on its way to the clients, and the bytes read after it, which
// begin the packets that follow (the rest of a burst of lines, or the start
// of a character that the size cut left over).
typedef struct ttyport_packet {
    char text[TTYPORT_PACKET_MAX];  // the packet handed out last, then what follows it
    int len;                        // the packet's length: the next read drops it
    int have;                       // bytes held in text
} ttyport_packet_t;

// Reads the next packet into p->text, cut by `rules`. With `wait` it waits
// for the first byte as long as the line stays silent, then for the end of
// the packet; without, it takes only what has arrived and hands out a
// packet only when one is already whole. Returns the packet's length (0
// only without `wait`, when no packet is whole yet), or a negative value,
// with errno, when the read failed, which drops the bytes held.
int ttyport_read_relay_packet(int fd, const PacketRules& rules, ttyport_packet_t* p, bool wait);
