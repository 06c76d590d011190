/*
 * Shared start-up steps of the entries: the sign-in gate is built once, TLS pairs are loaded and
 * reloaded with warnings sent to the console, and refusal reports are rate-limited.
 */
#include "entry/startup.h"

#include <cstdarg>
#include <cstdio>

#include "base/console.h"

namespace entry {

base::Result<auth::Gate*> start_gate(const std::string& path, const std::string& key_path) {
    // A function-local static, built on the first call and kept to process exit, so the returned
    // pointer stays valid.
    static auth::Gate gate{path, key_path};
    if (!gate.start_error().empty()) return base::Failure{0, gate.start_error()};
    if (!gate.ok()) return base::Failure{0, "Couldn't map the memory that sign-ins share."};
    const std::string warning = gate.start_warning();
    if (!warning.empty()) base::console::line(warning);
    return &gate;
}

base::Result<TlsContext> load_tls(const TlsPair& pair) {
    const base::Result<net::TlsLoad> load = net::load_tls(pair.cert, pair.key);
    if (!load) return load.failure();
    if (!load->warning.empty()) base::console::line(load->warning);
    return load->context;
}

// A failed load gives null and leaves the context in use untouched; the caller keeps the old one.
TlsContext reload_tls(const TlsPair& pair, const char* newcomers) {
    const base::Result<net::TlsLoad> load = net::load_tls(pair.cert, pair.key);
    if (!load) {
        base::console::linef("SIGHUP: keeping the certificate in use. %s",
                             load.failure().words.c_str());
        return nullptr;
    }
    base::console::linef("SIGHUP: new %s get the certificate of %s", newcomers, pair.cert.c_str());
    if (!load->warning.empty()) base::console::line(load->warning);
    return load->context;
}

void RefusalLine::say(const char* format, ...) {
    const auto now = std::chrono::steady_clock::now();
    // next_ starts at the clock's epoch, so the first call always prints; calls within the
    // interval are dropped, not counted.
    if (now < next_) return;
    next_ = now + kRefusalReportInterval;
    char line[512];
    va_list args;
    va_start(args, format);
    // Longer lines are cut to 511 characters plus the terminating NUL.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    base::console::line(line);
}

}  // namespace entry
