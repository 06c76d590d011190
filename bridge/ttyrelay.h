// Entry of the relay: the fatal exits.
#pragma once

#include <string>

// Write one line to standard error and end the process with status 1.
[[noreturn]] void Error_Quit(const char* msg);
// The same line, then one that names the cause: the path or port, the
// system's reason and the usual fix.
[[noreturn]] void Error_Quit(const char* msg, const std::string& cause);
[[noreturn]] void Error_Quit_Options(const char* msg);
