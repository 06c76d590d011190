// I/O and text routines shared by the whole web server.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>

// Writes "WEBSERV: msg" to standard error and ends the process with status 1.
[[noreturn]] void Error_Quit(const char* msg);

// The one time limit of a request: a fixed deadline that every wait draws on.
struct Budget {
    timespec deadline;
};

Budget Start_Budget(int seconds);

// 1 when sockd has input (or end of stream) to read, 0 when the budget is
// spent; a failed wait ends the process.
int Wait_Readable_or_quit(int sockd, const Budget& budget);

// Reads one line (line feed included) of at most maxlen - 1 bytes into vptr
// and terminates it. Returns the number of bytes stored; 0 when the stream
// ended before the first byte (vptr is then left as it was); -1 when the
// budget, if one is given, ran out first. Only the bytes of the line are
// consumed from the socket, so whatever follows stays unread.
ssize_t Readline(int sockd, char* vptr, size_t maxlen, const Budget* budget = nullptr);

// One read of at most maxlen bytes; returns what the read returned.
ssize_t Readblock(int sockd, void* vptr, size_t maxlen);

// Writes all n bytes; returns false when a write fails for good.
bool Write_All(int sockd, const void* vptr, size_t n);

// Writes all n bytes and returns n; a failed write ends the process.
ssize_t Writeline(int sockd, const void* vptr, size_t n);

// Removes every trailing character that is not a letter or a digit.
int Trim(char* buffer);

// Upper-cases the text in place.
int StrUpper(char* buffer);

// Decodes '+' and %XX escapes in place; a decoded NUL ends the text.
void CleanURL(char* buffer);
