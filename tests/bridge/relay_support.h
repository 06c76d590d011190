// What only the tests need of the relay, built on its public operations:
// sending one text to one client, listing a client, multicasting one text,
// and freeing the whole list once its clients' threads are gone.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/Websocket.h"
#include "bridge/fanout.h"
#include "websocket/Communicate.h"
#include "websocket/versions.h"

namespace relay_test {

// Sends the text as one message of the client's version, within the send
// budget; nothing for a version that is sent no messages.
inline void send_text(relay::ws_client* client, std::string_view text) {
    std::string frames;
    relay::frame_message(relay::versions::kTable[client->type].writes, relay::framing::kText, text,
                         frames);
    if (!frames.empty()) client->conn.send(frames, net::deadline_in(relay::kSendBudget));
}

// Lists a client as its thread does once it is answered: at the end of its
// stream, nothing to send before it.
inline void list_add(relay::ws_list* l, relay::ws_client* n) {
    const std::lock_guard guard(l->lock);
    relay::fanout::join_locked(n, "", false);
    relay::websocket_list_append_locked(l, n);
}

inline int multicast_message(const char* text, size_t len) {
    const relay::websocket_text one{text, len};
    return relay::websocket_list_multicast_texts(&one, &one, 1);
}

// Closes and frees every listed client, then the list itself: only for a
// list whose clients' service threads are gone or never ran.
inline void list_free(relay::ws_list* l) {
    if (l == nullptr) return;
    {
        const std::lock_guard guard(l->lock);
        for (relay::ws_client* c = l->first; c != nullptr;)
            relay::websocket_close(std::exchange(c, c->next));
    }
    delete l;
}

// A relay whose clients write to the device (-w): their texts are kept for
// the sink, which here takes every one. For a test binary that reads texts
// through the service thread.
class KeepTexts : public testing::Environment {
public:
    void SetUp() override {
        relay::websocket_set_text_sink([](const char*, size_t) { return true; });
    }
    void TearDown() override { relay::websocket_set_text_sink(nullptr); }
};

}  // namespace relay_test
