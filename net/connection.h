// One peer's connection, for both programs: every byte a relay client or a
// paneld child receives or sends passes through here and nowhere else, so
// that what parses those bytes never learns how they travelled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace net {

using Clock = std::chrono::steady_clock;
// When a wait gives up. kNoDeadline waits for as long as it takes.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

Deadline deadline_in(std::chrono::milliseconds budget);

// How a transfer or a wait ended.
enum class Io : uint8_t {
    kDone,      // the bytes moved, or the descriptor is ready
    kEnded,     // the peer has closed its side: nothing more will come
    kTimedOut,  // the deadline passed first
    kFailed,    // the descriptor failed; errno says why
};

// Waits until `fd` is ready for `events` (poll's flags) or the deadline
// passes: kDone, kTimedOut or kFailed.
Io wait_until(int fd, short events, Deadline deadline);

// Writes what the descriptor takes at once, never waiting: a non-blocking
// send on a socket, a write on a descriptor opened non-blocking.
using WriteSome = ssize_t (*)(int fd, const void* bytes, size_t len);

// Writes all of `bytes` with `write_some`, waiting for room until the
// deadline: the count written, all of them unless the descriptor failed or
// the deadline passed first.
size_t write_until(int fd, std::span<const char> bytes, Deadline deadline, WriteSome write_some);

struct Received {
    Io status;
    size_t count;  // bytes received; more than 0 exactly when status is kDone
};

struct Sent {
    Io status;
    size_t count;  // bytes sent
};

class TlsContext;

// How a connection's bytes travel once TLS is spoken on it: the second
// implementation of the transfers below, which the plain socket calls
// otherwise make (net/tls.cpp).
class SecureStream {
public:
    virtual ~SecureStream() = default;
    virtual Received receive(int fd, std::span<char> into, Deadline deadline) = 0;
    virtual bool send(int fd, std::span<const char> bytes, Deadline deadline) = 0;
    virtual Sent send_now(std::span<const char> first, std::span<const char> second) = 0;
    virtual Io flush_now() = 0;
    virtual bool holds_received() = 0;
    virtual void close_notify() = 0;
    virtual Io close_notify_within(int fd, Deadline deadline) = 0;
};

// Owns a connected stream socket and closes it once, when it goes. Plain
// until start_tls succeeds; every transfer then goes through TLS.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The socket, for its options and for a child process that must close
    // its copy; the connection stays its owner.
    int fd() const { return fd_; }

    // Shakes hands as a TLS server with `context` before the deadline; from
    // then on every transfer is encrypted. False, with `failure` saying why
    // (the peer's alert, a plain request, the time), when it did not end in
    // a TLS session; nothing is sent back then.
    bool start_tls(const TlsContext& context, Deadline deadline, std::string& failure);

    bool encrypted() const { return secure_ != nullptr; }

    // True when bytes already arrived and wait to be read: a wait on the
    // socket would not see them (TLS decrypts a record whole).
    bool holds_received() const { return secure_ != nullptr && secure_->holds_received(); }

    // One receive of at most `into.size()` bytes, which waits for the first
    // byte until the deadline.
    Received receive(std::span<char> into, Deadline deadline);

    // Sends all of `bytes` before the deadline; false when they did not all
    // go (the stream may then hold part of them).
    bool send(std::span<const char> bytes, Deadline deadline);

    // Sends what the connection takes at once of `first`, then `second`,
    // never waiting: kDone with the count sent (of both together), kTimedOut
    // when there was no room for any byte, kFailed when the connection failed.
    Sent send_now(std::span<const char> first, std::span<const char> second = {});

    // Over TLS, send_now counts a record the socket had no room for as sent
    // and keeps it; this sends what is kept, never waiting: kDone once
    // nothing is kept (at once on a plain connection), kTimedOut while
    // there is still no room, kFailed when the connection failed.
    Io flush_now() { return secure_ ? secure_->flush_now() : Io::kDone; }

    // Sends all of `bytes`, waiting for room for as long as the peer keeps
    // taking what is queued for it: false when it failed, or when for
    // `progress` the peer took nothing (what the kernel holds for it did not
    // shrink) and nothing more could be queued.
    bool send_progressing(std::span<const char> bytes, std::chrono::milliseconds progress);

    // Sends what remains of `file`, from its offset to its end, within the
    // same progress rule: kDone, kTimedOut when the peer took nothing for
    // `progress`, or kFailed without saying whether the file or the
    // connection failed. Leaves the socket non-blocking, which none of the
    // other operations minds. Over TLS the file passes through this process
    // in pieces, as it must be encrypted.
    Io send_file(int file, std::chrono::milliseconds progress);

    // Ends the stream on purpose: over TLS, sends close_notify (after any
    // record kept for a full socket), waiting for room for it until the
    // deadline; kDone at once on a plain connection. A TLS client takes a
    // stream that ends without it for a cut one, and does not resume its
    // session. The peer's bytes can still be received afterwards.
    Io end_on_purpose(Deadline deadline) {
        return secure_ ? secure_->close_notify_within(fd_, deadline) : Io::kDone;
    }

    // Ends both directions; a receive blocked in another thread returns.
    void shutdown();
    // Ends the sending direction only: the peer reads an end of stream.
    void shutdown_sending();
    void close();

private:
    Io send_file_through(int file, std::chrono::milliseconds progress);

    int fd_ = -1;
    std::unique_ptr<SecureStream> secure_;
};

}  // namespace net
