#include "net/connection.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace net {

namespace {

// Bytes handed to one sendfile call; the kernel copies them without passing
// them through this process.
constexpr size_t kSendfileChunk = 1024 * 1024;

// Bytes of a file read and encrypted at once: one TLS record's worth.
constexpr size_t kEncryptedFilePiece = 16 * 1024;

// poll's timeout for the time left until the deadline: -1 waits without end,
// and a deadline further away than poll can say is waited for in steps.
int poll_timeout(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

ssize_t send_some(int fd, const void* bytes, size_t len) {
    return ::send(fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// How often a wait for room looks whether the peer took bytes: a small
// part of any progress time, and a wake-up cheap enough for every child.
constexpr std::chrono::milliseconds kQueueLook{100};

// Bytes the kernel still holds for the peer (not sent, or not acknowledged
// yet); -1 when the socket cannot say.
int queued_for_peer(int fd) {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Whether a peer is still taking a response. A socket reports room only once
// a third of its send buffer is free, and a buffer grown to megabytes takes
// a slow but steady reader far longer than any progress time to free that:
// so progress is what the peer takes (the queue held for it shrinking) or
// what the socket takes, not the report of room alone.
class PeerProgress {
public:
    PeerProgress(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) { moved(); }

    // The socket took bytes: the time starts again from the queue as it is.
    void moved() {
        queued_ = queued_for_peer(fd_);
        deadline_ = deadline_in(limit_);
    }

    // Waits for room: kDone, kFailed, or kTimedOut once the peer has taken
    // nothing for the limit.
    Io wait_for_room() {
        for (;;) {
            const Io ready = wait_until(fd_, POLLOUT, std::min(deadline_, deadline_in(kQueueLook)));
            if (ready != Io::kTimedOut) return ready;
            const int queued = queued_for_peer(fd_);
            if (queued >= 0 && queued < queued_) deadline_ = deadline_in(limit_);
            queued_ = queued;
            if (Clock::now() >= deadline_) return Io::kTimedOut;
        }
    }

private:
    int fd_;
    std::chrono::milliseconds limit_;
    int queued_ = -1;
    Deadline deadline_{};
};

}  // namespace

Deadline deadline_in(std::chrono::milliseconds budget) { return Clock::now() + budget; }

Io wait_until(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, poll_timeout(deadline));
        if (ready > 0) return Io::kDone;
        if (ready == 0 && Clock::now() >= deadline) return Io::kTimedOut;
        if (ready < 0 && errno != EINTR) return Io::kFailed;
    }
}

size_t write_until(int fd, std::span<const char> bytes, Deadline deadline, WriteSome write_some) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write_some(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (wait_until(fd, POLLOUT, deadline) != Io::kDone) break;
    }
    return done;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), secure_(std::move(other.secure_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        secure_ = std::move(other.secure_);
    }
    return *this;
}

Received Connection::receive(std::span<char> into, Deadline deadline) {
    if (secure_) return secure_->receive(fd_, into, deadline);
    for (;;) {
        const Io ready = wait_until(fd_, POLLIN, deadline);
        if (ready != Io::kDone) return {ready, 0};
        const ssize_t n = recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) return {Io::kDone, static_cast<size_t>(n)};
        if (n == 0) return {Io::kEnded, 0};
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return {Io::kFailed, 0};
    }
}

bool Connection::send(std::span<const char> bytes, Deadline deadline) {
    if (secure_) return secure_->send(fd_, bytes, deadline);
    return write_until(fd_, bytes, deadline, send_some) == bytes.size();
}

Sent Connection::send_now(std::span<const char> first, std::span<const char> second) {
    if (secure_) return secure_->send_now(first, second);
    iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                       {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = second.empty() ? 1 : 2;
    for (;;) {
        const ssize_t n = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return {Io::kDone, static_cast<size_t>(n)};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kTimedOut, 0};
        return {Io::kFailed, 0};
    }
}

bool Connection::send_progressing(std::span<const char> bytes, std::chrono::milliseconds progress) {
    PeerProgress peer(fd_, progress);
    for (;;) {
        const Sent sent = send_now(bytes);
        if (sent.status == Io::kFailed) return false;
        if (sent.count > 0) peer.moved();
        bytes = bytes.subspan(sent.count);
        if (bytes.empty()) {
            const Io kept = flush_now();
            if (kept == Io::kDone) return true;
            if (kept == Io::kFailed) return false;
        }
        if (peer.wait_for_room() != Io::kDone) return false;
    }
}

Io Connection::send_file(int file, std::chrono::milliseconds progress) {
    if (secure_) return send_file_through(file, progress);
    // sendfile takes no flags: only a non-blocking socket lets it return
    // when the peer has no room, instead of waiting for as long as it likes.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return Io::kFailed;
    PeerProgress peer(fd_, progress);
    for (;;) {
        const ssize_t n = sendfile(fd_, file, nullptr, kSendfileChunk);
        if (n > 0) {
            peer.moved();
            continue;
        }
        if (n == 0) return Io::kDone;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kFailed;
        const Io room = peer.wait_for_room();
        if (room != Io::kDone) return room;
    }
}

// A file over TLS: read here, a piece at a time, each piece sent within
// the progress rule.
Io Connection::send_file_through(int file, std::chrono::milliseconds progress) {
    char piece[kEncryptedFilePiece];
    for (;;) {
        const ssize_t n = read(file, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Io::kFailed;
        if (n == 0) return Io::kDone;
        if (!send_progressing(std::span(piece, static_cast<size_t>(n)), progress))
            return Io::kFailed;
    }
}

// The peer learns that the stream ends on purpose (TLS's close_notify),
// not that someone cut it.
void Connection::shutdown() {
    if (secure_) secure_->close_notify();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::shutdown_sending() {
    if (secure_) secure_->close_notify();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::close() {
    secure_.reset();
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace net
