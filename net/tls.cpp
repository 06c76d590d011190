#include "net/tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/connection.h"

namespace net {

namespace {

// The TLS 1.2 ciphers of a current "intermediate" server profile: forward
// secrecy and authenticated encryption only. TLS 1.3's suites are all of
// that kind, and OpenSSL's defaults for them are kept.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Plain bytes handed to OpenSSL at once: at most one record, so that a
// write the socket had no room for holds no more than a record.
constexpr size_t kRecordBytes = 16 * 1024;

// The oldest error OpenSSL queued on this thread: the system's errno when
// the system failed (0 otherwise), and its reason, or `none` when nothing
// was queued. Queued errors are cleared.
struct OpensslError {
    int system_error = 0;
    std::string reason;
    unsigned long code = 0;
};

OpensslError openssl_error(const char* none) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0) return {0, none, 0};
    // A file that cannot be opened is the system's error, which OpenSSL's
    // own table does not name ("unknown error").
    if (ERR_SYSTEM_ERROR(error)) {
        const int system_error = ERR_GET_REASON(error);
        return {system_error, std::strerror(system_error), error};
    }
    const char* const reason = ERR_reason_error_string(error);
    return {0, reason != nullptr ? reason : "unknown error", error};
}

std::string openssl_reason(const char* none) { return openssl_error(none).reason; }

// A PEM file's text is small; more than this is not a certificate or a key.
constexpr size_t kPemLook = 64 * 1024;

// Whether the file holds a private key in PEM form: what a certificate file
// holds when the certificate and key were given the wrong way round.
bool holds_private_key(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text(kPemLook, '\0');
    const ssize_t n = read(fd, text.data(), text.size());
    close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text.find("PRIVATE KEY-----") != std::string::npos;
}

// Why the certificate file could not be used, naming it, the cause and,
// where there is one, the fix.
base::Failure certificate_failure(const std::string& certificate_file) {
    const OpensslError error = openssl_error("unreadable");
    std::string words = "Can't use the certificate file " + certificate_file + ": ";
    if (error.system_error == 0 && holds_private_key(certificate_file)) {
        return {0, words +
                       "it holds a private key, not a certificate: --cert and --key are "
                       "the wrong way round"};
    }
    return {error.system_error, words + error.reason};
}

// Why the key file could not be used with the certificate, naming both
// when the key is another's.
base::Failure key_failure(const std::string& key_file, const std::string& certificate_file,
                          bool mismatch) {
    const OpensslError error = openssl_error("unreadable");
    if (mismatch || (ERR_GET_LIB(error.code) == ERR_LIB_X509 &&
                     ERR_GET_REASON(error.code) == X509_R_KEY_VALUES_MISMATCH)) {
        return {0, "Can't use the key file " + key_file +
                       ": key values mismatch: it is not the key "
                       "of the certificate file " +
                       certificate_file};
    }
    return {error.system_error, "Can't use the key file " + key_file + ": " + error.reason};
}

// What a failed call asks for: a wait for the socket, or the end.
enum class Next : uint8_t { kRead, kWrite, kEnded, kFailed };

Next next_after(SSL* ssl, int result) {
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return Next::kRead;
        case SSL_ERROR_WANT_WRITE:
            return Next::kWrite;
        case SSL_ERROR_ZERO_RETURN:
            return Next::kEnded;
        default:
            return Next::kFailed;
    }
}

short events_for(Next next) { return next == Next::kRead ? POLLIN : POLLOUT; }

// One connection's TLS session. Its thread and the relay's serial reader
// may use it at once (one receives while the other sends); the lock keeps
// OpenSSL's calls one at a time and is never held across a wait.
class TlsStream final : public SecureStream {
public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    ~TlsStream() override { SSL_free(ssl_); }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    Received receive(int fd, std::span<char> into, Deadline deadline) override {
        const int wanted = static_cast<int>(std::min(into.size(), kRecordBytes * 4));
        for (;;) {
            Next next;
            {
                const std::lock_guard guard(lock_);
                ERR_clear_error();
                const int n = SSL_read(ssl_, into.data(), wanted);
                if (n > 0) return {Io::kDone, static_cast<size_t>(n)};
                next = next_after(ssl_, n);
            }
            if (next == Next::kEnded) return {Io::kEnded, 0};
            if (next == Next::kFailed) return {Io::kFailed, 0};
            const Io ready = wait_until(fd, events_for(next), deadline);
            if (ready != Io::kDone) return {ready, 0};
        }
    }

    bool send(int fd, std::span<const char> bytes, Deadline deadline) override {
        for (;;) {
            const Sent sent = send_now(bytes, {});
            if (sent.status == Io::kFailed) return false;
            bytes = bytes.subspan(sent.count);
            if (bytes.empty()) {
                const Io kept = flush_now();
                if (kept == Io::kDone) return true;
                if (kept == Io::kFailed) return false;
            }
            if (wait_until(fd, POLLOUT, deadline) != Io::kDone) return false;
        }
    }

    // A record the socket had no room for is OpenSSL's to finish: it must
    // be handed the same bytes again. They are kept here and counted as
    // sent, as a socket's buffer would count them, so that what the caller
    // sends next never has to be what it sent before.
    Sent send_now(std::span<const char> first, std::span<const char> second) override {
        const std::lock_guard guard(lock_);
        const Io kept = flush_locked();
        if (kept != Io::kDone) return {kept, 0};
        size_t total = 0;
        for (std::span<const char> piece : {first, second}) {
            while (!piece.empty()) {
                const std::span<const char> record =
                    piece.first(std::min(piece.size(), kRecordBytes));
                const Io written = write_record(record);
                if (written == Io::kFailed) return {Io::kFailed, total};
                if (written == Io::kTimedOut) pending_.assign(record.begin(), record.end());
                total += record.size();
                piece = piece.subspan(record.size());
                if (written == Io::kTimedOut) return {Io::kDone, total};
            }
        }
        return {Io::kDone, total};
    }

    Io flush_now() override {
        const std::lock_guard guard(lock_);
        return flush_locked();
    }

    bool holds_received() override {
        const std::lock_guard guard(lock_);
        return SSL_has_pending(ssl_) == 1;
    }

    void close_notify() override {
        const std::lock_guard guard(lock_);
        notify_locked();
    }

    Io close_notify_within(int fd, Deadline deadline) override {
        for (;;) {
            Next next;
            {
                const std::lock_guard guard(lock_);
                next = notify_locked();
            }
            if (next == Next::kEnded) return Io::kDone;
            if (next == Next::kFailed) return Io::kFailed;
            const Io ready = wait_until(fd, events_for(next), deadline);
            if (ready != Io::kDone) return ready;
        }
    }

private:
    // Writes one record: kDone, kTimedOut when the socket had no room to
    // finish it (OpenSSL then holds it), or kFailed. Under the lock.
    Io write_record(std::span<const char> record) {
        ERR_clear_error();
        const int n = SSL_write(ssl_, record.data(), static_cast<int>(record.size()));
        if (n > 0) return Io::kDone;
        const Next next = next_after(ssl_, n);
        return next == Next::kRead || next == Next::kWrite ? Io::kTimedOut : Io::kFailed;
    }

    // One step of the close_notify, after any record kept for a full socket,
    // without waiting for the peer's own: kEnded once it went (or had gone
    // before), kRead or kWrite while the socket has no room, kFailed. Under
    // the lock.
    Next notify_locked() {
        if (notified_) return Next::kEnded;
        const Io kept = flush_locked();
        if (kept == Io::kTimedOut) return Next::kWrite;
        if (kept == Io::kFailed) return Next::kFailed;
        ERR_clear_error();
        const int done = SSL_shutdown(ssl_);
        if (done >= 0) {
            notified_ = true;
            return Next::kEnded;
        }
        return next_after(ssl_, done);
    }

    // Sends the record kept for a full socket, if any. Under the lock.
    Io flush_locked() {
        if (pending_.empty()) return Io::kDone;
        const Io retried = write_record(pending_);
        if (retried == Io::kDone) std::string().swap(pending_);  // its memory too
        return retried;
    }

    SSL* ssl_;
    std::mutex lock_;
    std::string pending_;
    bool notified_ = false;  // the close_notify went
};

}  // namespace

class TlsContext {
public:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    ~TlsContext() { SSL_CTX_free(ctx_); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_;
};

base::Result<TlsLoad> load_tls(const std::string& certificate_file, const std::string& key_file) {
    ERR_clear_error();
    auto context = std::make_shared<TlsContext>(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* const ctx = context->get();
    if (ctx == nullptr)
        return base::Failure{ENOMEM, "Couldn't set up TLS: " + openssl_reason("no memory")};
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
    SSL_CTX_set_dh_auto(ctx, 1);
    // A browser that leaves without a close_notify has ended its stream,
    // not failed it; renegotiation is an old door for attacks.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A record is written whole before the next; idle sessions give their
    // buffers back, which many idle clients would otherwise hold.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate_file.c_str()) != 1) {
        return certificate_failure(certificate_file);
    }
    // Checks a key of the certificate's type against it ("key values
    // mismatch"); a key of another type is taken into a slot of its own, so
    // only the check after it finds that it is not the certificate's.
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        return key_failure(key_file, certificate_file, false);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) return key_failure(key_file, certificate_file, true);
    TlsLoad load{std::move(context), {}};
    struct stat st {};
    if (stat(key_file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
        load.warning = "Warning: other users can read the key file " + key_file +
                       "; make it readable by the service only (chmod o-rwx)";
    }
    return load;
}

bool Connection::start_tls(const TlsContext& context, Deadline deadline, std::string& failure) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
        failure = std::strerror(errno);
        return false;
    }
    // The handshake's last flight (the session tickets) and the first answer
    // go out one after the other: Nagle would hold the answer until the
    // peer acknowledged the tickets, a delayed acknowledgement later.
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ERR_clear_error();
    SSL* const ssl = SSL_new(context.get());
    if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1) {
        SSL_free(ssl);
        failure = openssl_reason("no memory");
        return false;
    }
    auto stream = std::make_unique<TlsStream>(ssl);
    for (;;) {
        const int done = SSL_accept(ssl);
        if (done == 1) break;
        const Next next = next_after(ssl, done);
        if (next == Next::kEnded || next == Next::kFailed) {
            failure = openssl_reason("the peer closed the connection");
            return false;
        }
        const Io ready = wait_until(fd_, events_for(next), deadline);
        if (ready == Io::kTimedOut) {
            failure = "the handshake did not end within its time";
            return false;
        }
        if (ready != Io::kDone) {
            failure = std::strerror(errno);
            return false;
        }
    }
    secure_ = std::move(stream);
    return true;
}

}  // namespace net
