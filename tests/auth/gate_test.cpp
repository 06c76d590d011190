// The one decision on a request's credentials: who is let in with which
// role, what a failure turns away, refusals that take as long whatever the
// name; and password hashes taking turns across forked children: a crowd
// signing in at once must not hash (16 MiB each for yescrypt) all at the
// same time, and a child that dies during its hash must not take its turn
// with it.
#include "auth/gate.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/base64.h"
#include "server_cases.h"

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

net::PeerAddress address(uint16_t n) {
    net::PeerAddress a;
    a.bytes[14] = static_cast<uint8_t>(n >> 8);
    a.bytes[15] = static_cast<uint8_t>(n);
    return a;
}

std::string basic(const std::string& user, const std::string& password) {
    const std::string pair = user + ':' + password;
    std::string out(4 * ((pair.size() + 2) / 3) + 1, '\0');
    base64_encode(pair.data(), pair.size(), out.data(), out.size());
    out.pop_back();
    return "Basic " + out;
}

// A gate on a password file in a fresh folder of its own.
class GateTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/gate-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string users(const std::string& text) const {
        const std::string path = dir_ + "/users";
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
        return path;
    }
    std::string dir_;
};

TEST_F(GateTest, AdmitsWithTheUsersRoleAndTurnsAwayOnlyTheGuessedName) {
    auth::Gate gate(users("ann:" + std::string(board_test::kAnnsHash) +
                          "\nbob:" + board_test::kAnnsOtherHash + ":watch\n"));
    ASSERT_EQ(gate.start_error(), "");
    ASSERT_TRUE(gate.ok());
    const struct {
        const char* user;
        auth::Role role;
    } roles[] = {{"ann", auth::Role::kWrite}, {"bob", auth::Role::kWatch}};
    for (const auto& c : roles) {
        const auth::Admission a =
            auth::admit(gate, address(1), basic(c.user, "opensesame"), {}, false);
        ASSERT_EQ(a.verdict, auth::Verdict::kAdmitted) << c.user;
        EXPECT_EQ(a.user->role, c.role) << c.user;
    }

    const std::string session =
        "board_session=" + auth::make_session(gate.session_key, *gate.users.current()->find("ann"),
                                              std::time(nullptr) + 60);
    for (uint32_t i = 0; i < auth::kFailuresAllowed; ++i)
        EXPECT_EQ(auth::admit(gate, address(2), basic("ann", "wrong"), {}, false).verdict,
                  auth::Verdict::kWrongCredentials)
            << i;
    const struct {
        const char* what;
        net::PeerAddress from;
        std::string authorization;
        std::string cookie;
        auth::Verdict verdict;
    } after[] = {
        {"the guessed name", address(2), basic("ann", "opensesame"), "",
         auth::Verdict::kTurnedAway},
        {"another name", address(2), basic("bob", "opensesame"), "", auth::Verdict::kAdmitted},
        {"another address", address(3), basic("ann", "opensesame"), "", auth::Verdict::kAdmitted},
        {"a session of the guessed name", address(2), basic("ann", "opensesame"), session,
         auth::Verdict::kAdmitted},
        {"no credentials", address(2), "", "", auth::Verdict::kNoCredentials},
    };
    for (const auto& c : after)
        EXPECT_EQ(auth::admit(gate, c.from, c.authorization, c.cookie, true).verdict, c.verdict)
            << c.what;
}

TEST_F(GateTest, TheSessionKeyIsMadeBesideThePasswordFileOrWhereSaid) {
    const std::string file = users("ann:" + std::string(board_test::kAnnsHash) + "\n");
    {
        const auth::Gate gate(file);
        EXPECT_EQ(gate.start_error(), "");
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/session.key"));
    }
    const auth::Gate elsewhere(file, dir_ + "/none/board.key");
    EXPECT_NE(elsewhere.start_error().find(dir_ + "/none/board.key"), std::string::npos)
        << elsewhere.start_error();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/none"));
}

// The hash of "opensesame" under a fresh setting of `method` and `cost`.
std::string hash_of_opensesame(const char* method, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(method, cost, nullptr, 0, setting, sizeof setting), nullptr);
    const auto area = std::make_unique<crypt_data>();
    const char* const hash = crypt_rn("opensesame", setting, area.get(), sizeof *area);
    return hash != nullptr ? hash : "";
}

// The medians of `runs` refused sign-ins as each of `names`, taken in turn
// so that a change of the machine's load meets them all alike, each from an
// address of its own so that no count turns one away.
std::vector<double> median_refusals_ms(auth::Gate& gate, const std::vector<const char*>& names,
                                       int runs) {
    std::vector<std::vector<double>> took(names.size());
    uint16_t from = 100;
    for (int i = 0; i < runs; ++i) {
        for (size_t n = 0; n < names.size(); ++n) {
            const auto started = std::chrono::steady_clock::now();
            const auth::Admission a =
                auth::admit(gate, address(from++), basic(names[n], "wrong"), {}, false);
            took[n].push_back(std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - started)
                                  .count());
            EXPECT_EQ(a.verdict, auth::Verdict::kWrongCredentials) << names[n];
        }
    }
    std::vector<double> medians;
    for (auto& t : took) {
        std::ranges::nth_element(t, t.begin() + runs / 2);
        medians.push_back(t[runs / 2]);
    }
    return medians;
}

// With a fast method on the first line and a slow one after, an unknown
// name took the fast method's time, and a listed name its own method's: a
// factor of thirty or more between them here (cheap settings of both
// methods, to keep the test short). After the fix every refusal takes the
// slowest hash's time as measured when the file was read; a machine whose
// load rises after that measure stretches the computed hashes but not the
// waits, so the medians are held to a factor of three only.
TEST_F(GateTest, RefusalsTakeAsLongWhateverTheNameAndMethod) {
    constexpr int kRuns = 30;
    constexpr double kTolerance = 3.0;
    auth::Gate gate(users("ann:" + hash_of_opensesame("$6$", 1000) +
                          "\ncy:" + hash_of_opensesame("$y$", 1) + "\n"));
    ASSERT_EQ(gate.start_error(), "");
    const std::vector<const char*> names = {"nobody", "ann", "cy"};
    const std::vector<double> medians = median_refusals_ms(gate, names, kRuns);
    const auto [fastest, slowest] = std::ranges::minmax_element(medians);
    EXPECT_LT(*slowest, kTolerance * *fastest)
        << "median refusal of " << names[slowest - medians.begin()] << ": " << *slowest
        << " ms, of " << names[fastest - medians.begin()] << ": " << *fastest << " ms";
}

}  // namespace
