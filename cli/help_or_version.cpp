/*
 * Answers --help by printing the given text and --version by printing the program's name with
 * BOARD_VERSION, then ends the process with status 0.
 */
#include "cli/help_or_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_version.h"

void exit_if_help_or_version(const char* arg, const char* program, const char* help) {
    if (std::strcmp(arg, "--help") == 0) {
        std::fputs(help, stdout);
        std::exit(0);
    }
    if (std::strcmp(arg, "--version") == 0) {
        std::printf("%s %s\n", program, BOARD_VERSION);
        std::exit(0);
    }
}
