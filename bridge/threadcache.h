// Threads that outlive their task: a thread whose client left waits for the
// next client instead of ending, so that a connection costs a hand-over
// rather than creating and tearing down a thread and its stack. At most
// kMaxParkedThreads wait; past that, a finished thread ends as usual.
#ifndef BRIDGE_THREADCACHE_H
#define BRIDGE_THREADCACHE_H

#include <cstddef>

#include "base/result.h"

// Enough waiting threads for the clients of a page that is reloaded or a
// burst of browsers, few enough that their stacks stay a small fixed cost.
inline constexpr std::size_t kMaxParkedThreads = 16;

// Runs run(arg) on a waiting thread, or on a new one (base::start_thread)
// when none waits; the failure says why no thread could be made, and run
// is then not called.
base::Result<base::Done> start_on_cached_thread(void* (*run)(void*), void* arg);

#endif
