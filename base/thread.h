// The one way the relay starts a thread. Every thread it starts is detached
// (nothing ever joins one: the process ends with _exit) and has the same
// fixed stack, so a thread costs the same address space whoever starts it.
#pragma once

#include <cstddef>

#include "base/result.h"

namespace base {

// A client thread keeps one 8 KiB receive area on its stack while a message
// arrives; this leaves ample room for its calls, and 4096 such threads still
// fit the address space of a 32-bit board.
inline constexpr std::size_t kThreadStackBytes = 512 * 1024;

// Runs run(arg) on a new detached thread of kThreadStackBytes. The failure
// carries pthread_create's error; run is then never called.
Result<Done> start_thread(void* (*run)(void*), void* arg);

}  // namespace base
