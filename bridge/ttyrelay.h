// Entry of the relay: the fatal exits.
#pragma once

// Write one line to standard error and end the process with status 1.
[[noreturn]] void Error_Quit(const char* msg);
[[noreturn]] void Error_Quit_Options(const char* msg);
