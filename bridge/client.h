// The records that hold a connection and the locks that share it between
// threads: one client, what it is being sent, and the list of clients that
// completed the handshake. A client record is made by websocket_client_new
// and freed whole, with everything it owns, by websocket_close (Websocket.h).
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/users.h"
#include "bridge/record.h"
#include "net/address.h"
#include "net/connection.h"
#include "websocket/records.h"

namespace relay {

// What a listed client is being sent: its place in the stream of its
// version's encoding, and what must go before the stream or between its
// frames. `lock` guards the rest and is held only across sends that never
// wait, so any thread may push a client's bytes out (fanout.h).
struct ws_sending {
    std::mutex lock;
    uint64_t sent = 0;      // bytes of the stream this client has been sent
    uint64_t run_end = 0;   // where the run of frames being sent ends: a frame boundary
    uint64_t boundary = 0;  // the first frame boundary at or after `sent`
    // Whole frames that go before the stream: the upgrade response and the
    // replayed history; once the stream has ended for the client, the rest
    // of the frame it was in and the close frame.
    std::string before;
    size_t before_sent = 0;  // of `before`, what has gone
    std::string control;     // pongs, sent at the next frame boundary
    uint64_t delivered = 0;  // every byte the socket took, for the record's leave line
    // Events of the client's own (a console client's hello again, who holds
    // the keyboard), each the latest of its kind: one that has not begun
    // to go is replaced by a newer one. They go at a frame boundary, after
    // the waiting pongs (fanout::notify).
    std::array<std::string, 2> notices;
    bool replaying = false;  // the replay is being framed: the stream waits for it
    // The stream has ended for this client (cut off, or closed with a
    // status): only what `before` holds still goes, until `end_by`.
    bool cut = false;
    net::Deadline end_by{};
    // Nothing more goes: all of it went, the connection failed or the time
    // passed. The connection is shut down (for sending at least).
    bool over = false;
    // Bytes wait for room in the socket: the client's own thread then waits
    // for room too, and pushes them. `wake` tells it when waiting begins,
    // and when the stream ends for the client.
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

// One client connection; owns its connection and the message being read.
struct ws_client {
    int32_t hostallow = 0;
    int32_t port = 0;       // the relay's listening port
    int32_t peer_port = 0;  // the client's own, for the console
    // Signed in as a user whose line says watch (or says so since): writes
    // nothing. Set by the thread that signs it in, and by the watch on the
    // password file while it is listed.
    std::atomic<bool> watch_only{false};
    // The user it signed in as and that user's line then (empty without
    // sign-in), held against the password file as it changes and named in
    // the console's record.
    std::string user;
    auth::LineDigest line{};
    net::PeerAddress peer_address;  // what the per-address cap counts and -h local checks
    net::AddressText client_ip{};   // the same, for the console
    net::Connection conn;
    pthread_t thread_id{};
    // What the relay goes on reading of the client's request once it is
    // answered (the request's record is the answering step's own).
    ws_type type = UNKNOWN;
    ws_protocol protocol = NONE;
    std::unique_ptr<ws_message> message;  // the message being read; none before the first
    // What the texts of the client's address draw on the message budget,
    // while the client reads texts for the device.
    std::shared_ptr<std::atomic<uint64_t>> address_share;
    ws_sending sending;
    record::Track track;  // the console's record of it (record.h); its own thread's alone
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
