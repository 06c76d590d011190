// Password hashes take turns across forked children: a crowd signing in at
// once must not hash (16 MiB each for yescrypt) all at the same time, and a
// child that dies during its hash must not take its turn with it.
#include "auth/gate.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Counts {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
};

// Forks `count` children that each hold a turn for a while; those marked
// `die` end while holding it, as a killed child would.
void take_turns(auth::HashTurns& turns, Counts& counts, int count, bool die) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            {
                const auth::HashTurns::Turn turn(turns);
                const int now = ++counts.now;
                for (int most = counts.most;
                     now > most && !counts.most.compare_exchange_weak(most, now);) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                --counts.now;
                ++counts.done;
                if (die) _exit(0);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
}

// The kernel frees a dead thread's robust locks only where it keeps robust
// futex lists; a user-mode emulator has none (its threads' lists are not
// the host's), so there a dead child's turn cannot come back.
bool dead_owners_release_their_locks() {
    void* head = nullptr;
    size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &head, &length) == 0 || errno != ENOSYS;
}

TEST(HashTurns, ChildrenHashAtMostTwoAtOnceAndADeadOneGivesItsTurnBack) {
    auth::HashTurns turns;
    auth::Shared<Counts> counts;
    ASSERT_TRUE(turns.ok() && counts.ok());
    take_turns(turns, *counts, 6, false);
    EXPECT_LE(counts->most.load(), static_cast<int>(auth::kHashesAtOnce));
    EXPECT_EQ(counts->done.load(), 6);
    if (!dead_owners_release_their_locks())
        GTEST_SKIP()
            << "no robust futexes here (an emulator): a dead child's turn is not given back";
    take_turns(turns, *counts, static_cast<int>(auth::kHashesAtOnce), true);
    take_turns(turns, *counts, 4, false);  // would wait for ever on lost turns
    EXPECT_EQ(counts->done.load(), 6 + static_cast<int>(auth::kHashesAtOnce) + 4);
}

}  // namespace
