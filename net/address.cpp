/*
 * Converts accepted peers' socket addresses into one 16-byte key, storing IPv4 in its
 * ::ffff:a.b.c.d mapped form so both listener families yield the same key. It turns that key back
 * into text, tests it for loopback, and builds a listening address from an IP literal. to_text and
 * is_loopback detect the mapped prefix to treat such keys as IPv4.
 */
#include "net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace net {

namespace {

// ::ffff:0:0/96, the IPv6 form of every IPv4 address.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::size_t kIPv4Bytes = 4;
constexpr uint8_t kIPv4LoopbackNetwork = 127;

bool is_mapped(const PeerAddress& address) {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
}

}  // namespace

// A family other than the two leaves the address all zero, which to_text prints as "::".
PeerAddress peer_address_of(const sockaddr_storage& peer) {
    PeerAddress address;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
        std::memcpy(address.bytes.data() + kMappedPrefix.size(), &v4.sin_addr, kIPv4Bytes);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        std::memcpy(address.bytes.data(), &v6.sin6_addr, address.bytes.size());
    }
    return address;
}

AddressText to_text(const PeerAddress& address) {
    AddressText text{};
    if (is_mapped(address)) {
        inet_ntop(AF_INET, address.bytes.data() + kMappedPrefix.size(), text.data(), text.size());
    } else {
        inet_ntop(AF_INET6, address.bytes.data(), text.data(), text.size());
    }
    return text;
}

bool is_loopback(const PeerAddress& address) {
    constexpr PeerAddress kIPv6Loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return address == kIPv6Loopback ||
           (is_mapped(address) && address.bytes[kMappedPrefix.size()] == kIPv4LoopbackNetwork);
}

uint16_t peer_port_of(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    return 0;
}

std::optional<sockaddr_storage> socket_address_of(std::string_view text, uint16_t port) {
    // inet_pton reads a terminated string; anything longer than an address
    // is none.
    AddressText terminated{};
    // Text that fills the buffer leaves no room for the terminator. The zero-initialised buffer
    // ends every shorter copy.
    if (text.size() >= terminated.size()) return std::nullopt;
    std::copy(text.begin(), text.end(), terminated.begin());
    sockaddr_storage address{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    if (inet_pton(AF_INET, terminated.data(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return address;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    if (inet_pton(AF_INET6, terminated.data(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return address;
    }
    return std::nullopt;
}

}  // namespace net
