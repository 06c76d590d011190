// The relay's upgrade request on arbitrary bytes: the parser fed them in two
// parts, as two receives would hand them over (the first byte says where
// they are cut, and whether foreign hosts are allowed), the input ending
// after the second; then the host rule, the checks and the response of an
// accepted request. No client is built: the parser knows none.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/admission.h"
#include "net/address.h"
#include "websocket/Handshake.h"

using namespace relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser refuses a request at one byte past its bound.
    if (size < 1 || size > kMaxRequest + 2) return 0;
    const int hostallow = data[0] & 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t cut = bytes.empty() ? 0 : (data[0] >> 1) % (bytes.size() + 1);
    // Each part in a buffer of exactly its size, as a receive would fill it.
    const std::string first(bytes.substr(0, cut));
    const std::string second(bytes.substr(cut));
    const auto h = std::make_unique<ws_header>();
    RequestResult r = parseHeaders(h.get(), first.data(), first.size(), false);
    if (r.consumed > first.size()) std::abort();
    if (r.event == RequestEvent::kNeedMore) {
        // A part the request goes on past is taken whole.
        if (r.consumed != first.size()) std::abort();
        r = parseHeaders(h.get(), second.data(), second.size(), true);
        if (r.consumed > second.size()) std::abort();
    }
    // The input has ended: the parser has decided.
    if (r.event == RequestEvent::kNeedMore) std::abort();
    if (r.event == RequestEvent::kRefused) return 0;
    const net::PeerAddress loopback =
        net::peer_address_of(net::socket_address_of("127.0.0.1", 0).value());
    if (hostAccepted(hostallow, loopback, *h) && validateRequest(h.get()) == nullptr &&
        handshakeResponse(h.get()).empty())
        std::abort();  // every accepted request has a response
    return 0;
}
