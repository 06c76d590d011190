// The client list: its invariants under add and remove, the multicast, and
// the ways listed clients are closed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "protocol_peer.h"
#include "relay_support.h"

namespace {

using namespace relay;

using namespace protocol_test;
using namespace std::chrono_literals;

// The invariants that hold whenever the lock is free, and the order of the
// listed records.
std::vector<const ws_client*> checked_order(const ws_list* l) {
    std::vector<const ws_client*> order;
    for (const ws_client* c = l->first; c != nullptr && order.size() <= 8; c = c->next)
        order.push_back(c);
    EXPECT_EQ(order.size(), static_cast<size_t>(l->len));
    if (order.empty()) {
        EXPECT_EQ(l->first, nullptr);
        EXPECT_EQ(l->last, nullptr);
    } else {
        EXPECT_EQ(l->last, order.back());
    }
    return order;
}

struct Step {
    char op;     // '+' append, '-' remove
    int record;  // index into the fixture's records; -1 for none
    int result;  // expected result of a removal
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> order;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class ListSequences : public testing::TestWithParam<Sequence> {
protected:
    ~ListSequences() override {
        // Records without sockets: unlinked here, never closed.
        list_->first = list_->last = nullptr;
        list_->len = 0;
        relay_test::list_free(list_);
    }
    ws_list* list_ = websocket_list_new();
    // Identical contents: the list must tell them apart by identity alone.
    ws_client records_[3]{};
};

TEST_P(ListSequences, KeepInvariantsAndOrder) {
    for (const Step& s : GetParam().steps) {
        ws_client* const r = s.record < 0 ? nullptr : &records_[s.record];
        if (s.op == '+') {
            relay_test::list_add(list_, r);
        } else {
            EXPECT_EQ(websocket_list_remove(list_, r), s.result) << "removing " << s.record;
        }
        checked_order(list_);
    }
    std::vector<const ws_client*> expected;
    for (const int i : GetParam().order) expected.push_back(&records_[i]);
    EXPECT_EQ(checked_order(list_), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListSequences,
    testing::Values(
        Sequence{"AppendToEmpty", {{'+', 0, 0}}, {0}},
        Sequence{"AppendKeepsOrder", {{'+', 0, 0}, {'+', 1, 0}, {'+', 2, 0}}, {0, 1, 2}},
        Sequence{"RemoveFromEmpty", {{'-', 0, 0}}, {}},
        Sequence{"RemoveNone", {{'+', 0, 0}, {'-', -1, 0}}, {0}},
        Sequence{"RemoveOnly", {{'+', 0, 0}, {'-', 0, 1}}, {}},
        Sequence{"RemoveTwice", {{'+', 0, 0}, {'-', 0, 1}, {'-', 0, 0}}, {}},
        Sequence{"RemoveRecordNotListed", {{'+', 0, 0}, {'+', 1, 0}, {'-', 2, 0}}, {0, 1}},
        Sequence{"RemoveHeadOfTwo", {{'+', 0, 0}, {'+', 1, 0}, {'-', 0, 1}}, {1}},
        Sequence{"RemoveTailOfThree", {{'+', 0, 0}, {'+', 1, 0}, {'+', 2, 0}, {'-', 2, 1}}, {0, 1}},
        Sequence{"RemoveMiddle", {{'+', 0, 0}, {'+', 1, 0}, {'+', 2, 0}, {'-', 1, 1}}, {0, 2}},
        Sequence{"AppendAfterRemovingTail",
                 {{'+', 0, 0}, {'+', 1, 0}, {'-', 1, 1}, {'+', 2, 0}},
                 {0, 2}},
        Sequence{"AppendAfterRemovingHead",
                 {{'+', 0, 0}, {'+', 1, 0}, {'-', 0, 1}, {'+', 2, 0}},
                 {1, 2}},
        Sequence{"EmptyAgainThenAppend", {{'+', 0, 0}, {'-', 0, 1}, {'+', 1, 0}}, {1}}),
    board_test::CaseName());

// Fixture for the process's own list with clients on socket pairs.
class ClientList : public testing::Test {
protected:
    void SetUp() override { websocket_init(); }
    void TearDown() override {
        relay_test::list_free(websocket_list);
        websocket_list = nullptr;
    }
    // A listed client; the list (or the test) closes it, the Peer only its end.
    static void list(Peer& p) {
        relay_test::list_add(websocket_list, p.client);
        p.client = nullptr;
    }
    static bool open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(ClientList, MulticastToEmptyListSendsNothing) {
    EXPECT_EQ(websocket_get_list_length(), 0);
    EXPECT_EQ(relay_test::multicast_message("lost", 4), -1);
}

TEST_F(ClientList, MulticastGoesOnPastAFailingClient) {
    Peer gone(RFC6455), hybi00(HYBI00), rfc(RFC6455);
    close(std::exchange(gone.peer, -1));
    list(gone);
    list(hybi00);
    list(rfc);
    ASSERT_EQ(websocket_get_list_length(), 3);
    EXPECT_EQ(relay_test::multicast_message("tick", 4), 0);
    EXPECT_EQ(hybi00.pending(), std::string("\x00tick\xFF", 6));
    EXPECT_EQ(rfc.pending(), "\x81\x04tick");
}

TEST_F(ClientList, ReleaseClosesEveryListedClient) {
    Peer a(RFC6455), b(HYBI00);
    list(a);
    list(b);
    relay_test::list_free(websocket_list);
    websocket_list = nullptr;
    EXPECT_EQ(a.until_close(), std::string("\x88\x00", 2));
    EXPECT_EQ(b.until_close(), std::string("\xFF\x00", 2));
    websocket_init();
}

// Shutdown while service threads may still read their records: every client
// is told and cut off, but its record and descriptor stay for its thread.
TEST_F(ClientList, CleanupEndsConnectionsButFreesNothing) {
    Peer a(RFC6455), b(HYBI00);
    ws_client* const ca = a.client;
    ws_client* const cb = b.client;
    list(a);
    list(b);
    websocket_cleanup();
    EXPECT_EQ(websocket_get_list_length(), 0);
    EXPECT_EQ(a.until_close(), std::string("\x88\x00", 2));
    EXPECT_EQ(b.until_close(), std::string("\xFF\x00", 2));
    // What each service thread then does: its removal finds nothing.
    EXPECT_EQ(websocket_list_remove(websocket_list, ca), 0);
    EXPECT_TRUE(open_descriptor(ca->conn.fd()));
    EXPECT_EQ(ca->type, RFC6455);
    a.client = ca;  // the test stands in for the threads, which own them
    b.client = cb;
}

TEST_F(ClientList, CancellationCleanupClosesOnlyAListedClient) {
    Peer listed(RFC6455), unlisted(RFC6455);
    ws_client* const c = listed.client;
    list(listed);
    websocket_cleanup_client(c);
    EXPECT_EQ(websocket_get_list_length(), 0);
    EXPECT_EQ(listed.until_close(), std::string("\x88\x00", 2));

    websocket_cleanup_client(unlisted.client);
    EXPECT_TRUE(open_descriptor(unlisted.client->conn.fd()));
    EXPECT_EQ(unlisted.pending(), "");
}

// The serial reader waits for the first client on the list's condition: it
// wakes when one is listed, and passes at once while one is.
TEST_F(ClientList, AwaitingAClientEndsWhenOneIsListed) {
    Peer p(RFC6455);
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        websocket_wait_for_client();
        woke = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(woke.load()) << "woke with nobody listed";
    list(p);
    reader.join();
    EXPECT_TRUE(woke.load());
    websocket_wait_for_client();
}

// Several parties may try to take the same client out; exactly one succeeds
// and so exactly one closes it.
TEST_F(ClientList, OneRemovalWinsAmongRacingParties) {
    constexpr int kParties = 4;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        ws_client records[kParties]{};
        for (auto& r : records) relay_test::list_add(websocket_list, &r);
        std::atomic<int> wins[kParties] = {};
        std::vector<std::thread> parties;
        for (int p = 0; p < kParties; ++p) {
            parties.emplace_back([&, p] {
                for (int i = 0; i < kParties; ++i) {
                    const int r = (i + p) % kParties;
                    wins[r] += websocket_list_remove(websocket_list, &records[r]);
                }
            });
        }
        for (auto& t : parties) t.join();
        for (const auto& w : wins) ASSERT_EQ(w.load(), 1) << "round " << round;
        ASSERT_EQ(websocket_get_list_length(), 0);
    }
}

}  // namespace
