// Serial port access and the serial reader thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Serial settings handed from the main thread to the serial reader thread.
typedef struct ttyport {
    int32_t baudrate;    // termios speed code
    char portname[256];  // device path, at most 255 characters
    int32_t fd;          // written only by the serial reader thread
    bool clients_write;  // clients' text messages go to the device
    bool always_open;    // read from start-up, with or without clients
} ttyport_t;

int ttyport_open(const char* portname, int baudrate);
int ttyport_set_interface(int fd, int speed);
void ttyport_set_mincount(int fd, int mcount);
void ttyport_close(int fd);
int ttyport_read(int fd, char* buffer, int length);
int ttyport_read_packet(int fd, char* buffer, int length);

void* tty_service(void* args);

// Queues one client's text message for the device: a thread of its own
// writes the queued messages in turn, each whole and at the device's pace,
// never mixed. False (with a console line) when the message does not fit in
// what the queue still holds: nothing of it reaches the device.
bool ttyport_write_message(const char* text, std::size_t len);
// Starts the thread that writes queued messages, with a queue of `bytes`.
void ttyport_start_writer(std::size_t bytes);
void tty_service_cleanup(void* args);

// The largest packet relayed at once; also the cut point of a stream that
// never pauses.
constexpr int TTYPORT_PACKET_MAX = 1024;

// One packet on its way to the clients, and the start of a character that
// the previous packet's size cut left over for this one.
typedef struct ttyport_packet {
    char text[TTYPORT_PACKET_MAX + 1];  // the packet, NUL-terminated
    char held[3];                       // bytes of a cut character
    int held_len;
} ttyport_packet_t;

// Reads the next packet into p->text behind any held bytes. A packet that the
// size limit cut hands its incomplete trailing character on to the next one.
// Returns the text length to relay (0 when the line stayed silent and nothing
// was held), or a negative value when the read failed (held bytes dropped).
int ttyport_read_relay_packet(int fd, ttyport_packet_t* p);
