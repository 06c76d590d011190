// What both programs' entries do alike: start the sign-in gate of --auth,
// load the TLS pair of --cert and --key and load it again on SIGHUP, and
// say at most once a second that connections are being turned away. Each
// says its failures as a result; the entry turns them into its start-up
// error, in its own words around them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/gate.h"
#include "base/result.h"
#include "net/tls.h"

namespace entry {

// The sign-in gate of the password file at `path` and the session key at
// `key_path` (empty: beside the password file), read at start-up; a file
// that others may read is a console warning. The failure names the file
// and the line. One gate per process: a second call is a mistake.
base::Result<auth::Gate*> start_gate(const std::string& path, const std::string& key_path = {});

// The certificate (with its chain) and key files of --cert and --key.
struct TlsPair {
    std::string cert;
    std::string key;
};

using TlsContext = std::shared_ptr<const net::TlsContext>;

// The pair at start-up; a key file that others may read is a console
// warning. The failure names the file.
base::Result<TlsContext> load_tls(const TlsPair& pair);

// The pair again, on SIGHUP, for the `newcomers` to come ("clients",
// "connections"): one console line says which certificate they get, or
// why the one in use stays (then null).
TlsContext reload_tls(const TlsPair& pair, const char* newcomers);

// A flood of refused connections prints one line a second, not one each.
inline constexpr auto kRefusalReportInterval = std::chrono::seconds(1);

// The console line of a connection turned away, at most one each
// kRefusalReportInterval however many are; one per loop that refuses.
class RefusalLine {
public:
    [[gnu::format(printf, 2, 3)]] void say(const char* format, ...);

private:
    std::chrono::steady_clock::time_point next_{};
};

}  // namespace entry
