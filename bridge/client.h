// The records that hold a connection and the locks that share it between
// threads: one client, what it is being sent, and the list of clients that
// completed the handshake. A client record is made by websocket_client_new
// and freed whole, with everything it owns, by websocket_close (Websocket.h).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/records.h"
#include "net/address.h"
#include "net/connection.h"

namespace relay {

// What a listed client is being sent: its place in the stream of its
// version's encoding, and what must go before the stream or between its
// frames. `lock` guards the rest and is held only across sends that never
// wait, so any thread may push a client's bytes out (fanout.h).
struct ws_sending {
    std::mutex lock;
    uint64_t sent = 0;     // bytes of the stream this client has been sent
    uint64_t run_end = 0;  // where the run of frames being sent ends: a frame boundary
    std::string before;    // the upgrade response and the replayed history
    std::string control;   // pongs, sent at the next frame boundary
    bool cut = false;      // cut off or failed: nothing more is sent
    // Bytes wait for room in the socket: the client's own thread then waits
    // for room too, and pushes them. `wake` tells it when waiting begins.
    std::atomic<bool> waiting{false};
    int wake = -1;  // an eventfd, owned
    // Threads pushing this client's bytes; guarded by the list lock, and a
    // client leaves the list only once it is 0.
    int32_t pins = 0;

    ws_sending() = default;
    ~ws_sending() {
        if (wake >= 0) close(wake);
    }
    ws_sending(const ws_sending&) = delete;
    ws_sending& operator=(const ws_sending&) = delete;
};

// One client connection; owns its connection, its request and the message
// being read.
struct ws_client {
    int32_t hostallow = 0;
    int32_t port = 0;               // the relay's listening port
    int32_t peer_port = 0;          // the client's own, for the console
    bool watch_only = false;        // signed in as a user whose line says watch: writes nothing
    net::PeerAddress peer_address;  // what the per-address cap counts and -h local checks
    net::AddressText client_ip{};   // the same, for the console
    net::Connection conn;
    pthread_t thread_id{};
    std::unique_ptr<ws_header> headers;   // the request; none before it begins
    std::unique_ptr<ws_message> message;  // the message being read; none before the first
    ws_sending sending;
    ws_client* next = nullptr;
};

// The clients that completed the handshake; `lock` guards every field, the
// `next` links and `sending.pins` of the listed clients; `unpinned` is
// signalled when a client's pins drop to 0, `joined` when a client is
// listed.
struct ws_list {
    int32_t len = 0;
    ws_client* first = nullptr;
    ws_client* last = nullptr;
    std::mutex lock;
    std::condition_variable unpinned;
    std::condition_variable joined;
};

}  // namespace relay
