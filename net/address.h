// A peer's address, whichever family it came on.
#pragma once

#include <netinet/in.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace net {

// A peer's address, IPv4 kept in its IPv4-mapped IPv6 form, so that one
// address is one key whichever family the listener accepted it on.
struct PeerAddress {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const PeerAddress&) const = default;
    auto operator<=>(const PeerAddress&) const = default;
};

PeerAddress peer_address_of(const sockaddr_in& peer);

// Dotted IPv4 for IPv4 and mapped addresses, IPv6 text otherwise.
std::string to_text(const PeerAddress& address);

}  // namespace net
