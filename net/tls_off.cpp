// The build without TLS (-DBOARD_TLS=OFF): no certificate ever loads, so
// no connection ever starts TLS.
#include <cerrno>

#include "net/connection.h"
#include "net/tls.h"

namespace net {

namespace {

constexpr const char* kNotBuilt =
    "TLS is not built into this program (it was built with -DBOARD_TLS=OFF)";

}  // namespace

class TlsContext {};

base::Result<TlsLoad> load_tls(const std::string&, const std::string&) {
    return base::Failure{ENOTSUP, kNotBuilt};
}

bool Connection::start_tls(const TlsContext&, Deadline, std::string& failure) {
    failure = kNotBuilt;
    return false;
}

}  // namespace net
