#include "entry/startup.h"

#include <cstdarg>
#include <cstdio>

#include "base/console.h"

namespace entry {

base::Result<auth::Gate*> start_gate(const std::string& path) {
    static auth::Gate gate{path};
    if (!gate.users.start_error().empty()) return base::Failure{0, gate.users.start_error()};
    if (!gate.ok()) return base::Failure{0, "Couldn't map the memory that sign-ins share."};
    if (!gate.users.start_warning().empty()) base::console::line(gate.users.start_warning());
    return &gate;
}

base::Result<TlsContext> load_tls(const TlsPair& pair) {
    const net::TlsLoad load = net::load_tls(pair.cert, pair.key);
    if (load.context == nullptr) return base::Failure{0, load.error};
    if (!load.warning.empty()) base::console::line(load.warning);
    return load.context;
}

TlsContext reload_tls(const TlsPair& pair, const char* newcomers) {
    const net::TlsLoad load = net::load_tls(pair.cert, pair.key);
    if (load.context == nullptr) {
        base::console::linef("SIGHUP: keeping the certificate in use. %s", load.error.c_str());
        return nullptr;
    }
    base::console::linef("SIGHUP: new %s get the certificate of %s", newcomers, pair.cert.c_str());
    if (!load.warning.empty()) base::console::line(load.warning);
    return load.context;
}

void RefusalLine::say(const char* format, ...) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + kRefusalReportInterval;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    base::console::line(line);
}

}  // namespace entry
