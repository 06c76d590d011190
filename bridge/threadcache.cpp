#include "bridge/threadcache.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "base/thread.h"

namespace {

struct Task {
    void* (*run)(void*) = nullptr;
    void* arg = nullptr;
};

// A waiting thread's place, on its own stack: the hand-over fills in the
// task and wakes that one thread.
struct Parked {
    std::condition_variable wake;
    Task task;
};

std::mutex parked_lock;
Parked* parked[kMaxParkedThreads];
std::size_t parked_count = 0;

// Waits for the next task; false, at once, when enough threads wait already
// and the caller should end.
bool park_for_next(Task& task) {
    Parked self;
    std::unique_lock guard(parked_lock);
    if (parked_count == kMaxParkedThreads) return false;
    parked[parked_count++] = &self;
    self.wake.wait(guard, [&self] { return self.task.run != nullptr; });
    task = self.task;
    return true;
}

void* run_tasks(void* first) {
    Task task = *static_cast<Task*>(first);
    delete static_cast<Task*>(first);
    do {
        task.run(task.arg);
    } while (park_for_next(task));
    return nullptr;
}

// The thread that waited last has the warmest stack; false when none waits.
bool hand_to_parked(const Task& task) {
    const std::lock_guard guard(parked_lock);
    if (parked_count == 0) return false;
    Parked* const waiting = parked[--parked_count];
    waiting->task = task;
    waiting->wake.notify_one();  // under the lock: the waiter cannot leave before
    return true;
}

}  // namespace

base::Result<base::Done> start_on_cached_thread(void* (*run)(void*), void* arg) {
    const Task task{run, arg};
    if (hand_to_parked(task)) return base::Done{};
    auto* const first = new (std::nothrow) Task(task);
    if (first == nullptr) return base::Failure{ENOMEM, "no memory for the thread's task"};
    base::Result<base::Done> started = base::start_thread(run_tasks, first);
    if (!started) delete first;
    return started;
}
