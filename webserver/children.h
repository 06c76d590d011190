// The parent's record of the children serving connections and the peer
// address each one serves: how many serve at once, and how many of them
// serve one address.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "net/address.h"

namespace paneld {

class Children {
public:
    // At most `limit` children at once, at most `per_address` of them for
    // one peer address. The room for `limit` is taken here, so that
    // recording a child never needs memory.
    Children(size_t limit, size_t per_address);

    // True when a connection from `address` would pass its address's limit.
    bool address_full(const net::PeerAddress& address) const;

    // Records a child started for a connection from `address`; called only
    // once wait_for_room has returned.
    void add(pid_t pid, const net::PeerAddress& address);

    // Reaps every child that has ended, without waiting.
    void reap_finished();

    // At the limit, waits until a child ends and reaps it.
    void wait_for_room();

private:
    void ended(pid_t pid);

    struct Served {
        pid_t pid;
        net::PeerAddress address;
    };
    std::vector<Served> served_;
    size_t limit_;
    size_t per_address_;
};

}  // namespace paneld
