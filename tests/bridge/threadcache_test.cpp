// Threads kept for the next client: a finished thread takes the next task,
// a busy one never does, and no more than the cap wait.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/threadcache.h"

namespace {

using namespace std::chrono_literals;

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    DIR* const tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

// The threads there are apart from the tasks' own: a sanitizer's runtime
// starts a helper thread of its own with the first thread made, so one is
// made and joined first.
std::size_t threads_before_tasks() {
    std::thread([] {}).join();
    return threads_of_this_process();
}

// Tasks that report which thread ran them and can be held until released.
struct Board {
    std::mutex lock;
    std::condition_variable changed;
    std::set<long> thread_ids;
    int started = 0;
    int finished = 0;
    bool released = true;

    static void* run(void* self) {
        auto& b = *static_cast<Board*>(self);
        std::unique_lock guard(b.lock);
        b.thread_ids.insert(static_cast<long>(syscall(SYS_gettid)));
        ++b.started;
        b.changed.notify_all();
        b.changed.wait(guard, [&b] { return b.released; });
        ++b.finished;
        b.changed.notify_all();
        return nullptr;
    }

    bool wait_until(int count, const int Board::*which) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return this->*which >= count; });
    }

    void release() {
        const std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
};

TEST(ThreadCache, AFinishedThreadTakesTheNextTask) {
    Board board;
    constexpr int kTasks = 20;
    for (int i = 1; i <= kTasks; ++i) {
        ASSERT_TRUE(start_on_cached_thread(Board::run, &board).ok());
        ASSERT_TRUE(board.wait_until(i, &Board::finished)) << "task " << i << " never ran";
        std::this_thread::sleep_for(1ms);  // time for its thread to start waiting
    }
    EXPECT_LT(board.thread_ids.size(), static_cast<std::size_t>(kTasks))
        << "every task got a new thread";
}

// Tasks that wait for each other would never end if one were handed to a
// thread that is still busy.
TEST(ThreadCache, ABurstBeyondTheCapRunsAtOnceAndOnlyTheCapStaysWaiting) {
    const std::size_t threads_at_start = threads_before_tasks();
    Board board;
    board.released = false;
    constexpr int kTasks = static_cast<int>(kMaxParkedThreads) + 8;
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(start_on_cached_thread(Board::run, &board).ok());
    }
    EXPECT_TRUE(board.wait_until(kTasks, &Board::started)) << "a task waited for a busy thread";
    EXPECT_EQ(board.thread_ids.size(), static_cast<std::size_t>(kTasks));
    board.release();
    ASSERT_TRUE(board.wait_until(kTasks, &Board::finished));

    const std::size_t most = threads_at_start + kMaxParkedThreads;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (threads_of_this_process() > most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(threads_of_this_process(), most) << "more threads stay than the cap";
}

}  // namespace
