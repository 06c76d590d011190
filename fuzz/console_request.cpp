// The console protocol's requests, on arbitrary text from a client: the
// reader must never read past the text, and must give either a request
// within its bounds or words that the error event can carry as they are
// (printable ASCII, whatever was sent). The same bytes are offered as a
// subprotocol header value too.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "bridge/console_protocol.h"
#include "websocket/subprotocol.h"

namespace {

namespace cp = relay::console_protocol;

void check(bool holds) {
    if (!holds) std::abort();
}

bool in_bounds(std::chrono::milliseconds length) {
    return length >= cp::kMinLength && length <= cp::kMaxLength;
}

void check_request(const cp::Request& request) {
    if (const auto* b = std::get_if<cp::Break>(&request)) check(in_bounds(b->length));
    if (const auto* p = std::get_if<cp::Pulse>(&request)) check(in_bounds(p->length));
    if (const auto* l = std::get_if<cp::SetLines>(&request)) check(l->dtr || l->rts);
    check(cp::done_event(request).starts_with(R"({"event":"answer","do":")"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const cp::Parsed parsed = cp::parse_request(text, size);
    check(parsed.request.has_value() == parsed.why.empty());
    for (const char c : parsed.why) check(c >= 0x20 && c <= 0x7E);
    if (parsed.request) check_request(*parsed.request);
    const relay::subprotocol::Offer offer =
        relay::subprotocol::read_offer(std::string_view(text, size), {});
    check(relay::subprotocol::choose(offer, false) != relay::subprotocol::Subprotocol::kConsole);
    return 0;
}
