#include "net/accept_failure.h"

#include <unistd.h>

#include <cerrno>

namespace net {

namespace {

// With descriptors or kernel memory exhausted, accepting again at once would
// only fail again; connections that end give them back meanwhile.
constexpr useconds_t kExhaustedPauseMicros = 100000;

}  // namespace

bool resources_exhausted(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The network errors are those Linux passes on from a connection that failed
// before it was accepted, and says to treat like EAGAIN by accepting again.
bool accept_failure_is_transient(int err) {
    switch (err) {
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
            return true;
        default:
            return resources_exhausted(err);
    }
}

bool ride_out_accept_failure(int err, void (*report)(int err)) {
    if (!accept_failure_is_transient(err)) return false;
    report(err);
    if (resources_exhausted(err)) usleep(kExhaustedPauseMicros);
    return true;
}

}  // namespace net
