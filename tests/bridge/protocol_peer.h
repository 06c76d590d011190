// A relay client record on one end of a local socket pair, with the test
// playing the remote browser on the other end, and builders for the bytes a
// browser sends.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/Websocket.h"
#include "net/address.h"
#include "socket_pair.h"

namespace protocol_test {

// SOCK_SEQPACKET keeps every send a receive of its own, so a test decides
// exactly how the bytes are split across the relay's receives.
struct Peer {
    board_test::SocketPair pair;
    int peer = -1;                       // the test's end, closed by the pair
    relay::ws_client* client = nullptr;  // owns the relay's end

    explicit Peer(relay::ws_type type, int socket_type = SOCK_SEQPACKET)
        : pair(socket_type), peer(pair.peer) {
        if (pair.end < 0) return;
        // A reader that waits for bytes nobody sends fails instead of hanging.
        const timeval limit{5, 0};
        setsockopt(pair.end, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        client = relay::websocket_client_new(
            pair.release_end(), net::socket_address_of("127.0.0.1", 0).value(), 8082, 0);
        client->type = type;
    }
    ~Peer() { relay::websocket_close(client); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Each chunk becomes one receive on the relay's side.
    void send_chunks(const std::vector<std::string>& chunks) const {
        for (const auto& c : chunks) {
            ASSERT_EQ(send(peer, c.data(), c.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.size()));
        }
    }
    // What the relay sent, as far as it is there now.
    std::string pending() const {
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.append(buffer, n);
        return got;
    }
    // What the relay sends until it ends the connection (or 5 s pass).
    std::string until_close() const {
        std::string got;
        char buffer[65536];
        pollfd p{peer, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, n);
        }
        return got;
    }
    // Ends the test's side for writing: the relay's next receive sees the end.
    void finish() const { shutdown(peer, SHUT_WR); }
};

// Sends chunks from a thread of its own, for more than a socket buffer holds.
class Writer {
public:
    Writer(int fd, std::vector<std::string> chunks, bool finish = false)
        : thread_([fd, chunks = std::move(chunks), finish] {
              for (const auto& c : chunks) {
                  if (send(fd, c.data(), c.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(c.size()))
                      return;
              }
              if (finish) shutdown(fd, SHUT_WR);
          }) {}
    ~Writer() { thread_.join(); }

private:
    std::thread thread_;
};

using Key = std::array<uint8_t, 4>;
constexpr Key kKey{0x37, 0xfa, 0x21, 0x3d};

enum class LengthForm { Shortest, Bits16, Bits64 };

// A client frame: byte 0 as given, MASK set, payload masked with `key`.
inline std::string frame(uint8_t byte0, std::string_view payload, Key key = kKey,
                         LengthForm form = LengthForm::Shortest) {
    const uint64_t n = payload.size();
    if (form == LengthForm::Shortest) {
        form = n <= 125      ? LengthForm::Shortest
               : n <= 0xFFFF ? LengthForm::Bits16
                             : LengthForm::Bits64;
    }
    std::string out(1, static_cast<char>(byte0));
    switch (form) {
        case LengthForm::Shortest:
            out += static_cast<char>(0x80 | n);
            break;
        case LengthForm::Bits16:
            out += static_cast<char>(0x80 | 126);
            for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
            break;
        case LengthForm::Bits64:
            out += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
            break;
    }
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
    for (uint64_t k = 0; k < n; ++k) out += static_cast<char>(payload[k] ^ key[k % 4]);
    return out;
}

// Splits bytes into chunks of at most `size`.
inline std::vector<std::string> chunked(std::string_view bytes, size_t size) {
    std::vector<std::string> out;
    for (size_t at = 0; at < bytes.size(); at += size) out.emplace_back(bytes.substr(at, size));
    return out;
}

inline std::string as_text(const char* data, uint64_t len) {
    return data == nullptr ? std::string() : std::string(data, len);
}

inline std::string as_text(const std::unique_ptr<char[]>& data, uint64_t len) {
    return as_text(data.get(), len);
}

}  // namespace protocol_test
