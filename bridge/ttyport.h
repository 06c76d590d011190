// Serial port access and the serial reader thread.
#pragma once

#include <cstdint>

// Serial settings handed from the main thread to the serial reader thread.
typedef struct ttyport {
    int32_t baudrate;    // termios speed code
    char portname[256];  // device path, at most 255 characters
    int32_t fd;          // written only by the serial reader thread
} ttyport_t;

int ttyport_open(const char* portname, int baudrate);
int ttyport_set_interface(int fd, int speed);
void ttyport_set_mincount(int fd, int mcount);
void ttyport_close(int fd);
int ttyport_read(int fd, char* buffer, int length);
int ttyport_read_packet(int fd, char* buffer, int length);

void* tty_service(void* args);
void tty_service_cleanup(void* args);
