#include "net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace net {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

PeerAddress peer_address_of(const sockaddr_in& peer) {
    PeerAddress a;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
    std::memcpy(a.bytes.data() + kMappedPrefix.size(), &peer.sin_addr, sizeof peer.sin_addr);
    return a;
}

std::string to_text(const PeerAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin()))
        inet_ntop(AF_INET, address.bytes.data() + kMappedPrefix.size(), text, sizeof text);
    else
        inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

}  // namespace net
