// TLS for both programs: the server's certificate and key, loaded once and
// shared by every connection made while they are current. A connection
// speaks TLS once Connection::start_tls has shaken hands with its peer.
// Built on OpenSSL's libssl, unless the build leaves it out (-DBOARD_TLS=OFF):
// the context then never loads, and says why.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace net {

// The certificate (with its chain) and key of a server, and the TLS
// settings every connection shares. Opaque: only the TLS side reads it.
class TlsContext;

// A pair that loaded, and what the operator should still hear of it.
struct TlsLoad {
    std::shared_ptr<const TlsContext> context;  // never null
    std::string warning;                        // a key file others may read; empty when none
};

// Loads a PEM certificate file (which may hold the chain) and its key; a
// failure's words name the file.
base::Result<TlsLoad> load_tls(const std::string& certificate_file, const std::string& key_file);

}  // namespace net
