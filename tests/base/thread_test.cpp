// The attributes every thread of the relay is started with: detached, and
// the fixed stack.
#include "base/thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <gtest/gtest.h>

namespace {

struct Seen {
    std::mutex lock;
    std::condition_variable done;
    bool ran = false;
    int detach_state = -1;
    std::size_t stack_bytes = 0;
};

void* look_at_own_attributes(void* arg) {
    auto* const seen = static_cast<Seen*>(arg);
    pthread_attr_t own;
    pthread_getattr_np(pthread_self(), &own);
    const std::lock_guard guard(seen->lock);
    pthread_attr_getdetachstate(&own, &seen->detach_state);
    pthread_attr_getstacksize(&own, &seen->stack_bytes);
    pthread_attr_destroy(&own);
    seen->ran = true;
    seen->done.notify_one();
    return nullptr;
}

TEST(Thread, RunsDetachedOnTheFixedStack) {
    Seen seen;
    ASSERT_TRUE(base::start_thread(look_at_own_attributes, &seen).ok());
    std::unique_lock guard(seen.lock);
    ASSERT_TRUE(seen.done.wait_for(guard, std::chrono::seconds(30), [&] { return seen.ran; }));
    EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_DETACHED);
    // A sanitizer may add room of its own; never less than asked.
    EXPECT_GE(seen.stack_bytes, base::kThreadStackBytes);
}

}  // namespace
