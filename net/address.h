// Peers' addresses whichever family they came in on, and the addresses a
// server may listen on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace net {

// A peer's address, IPv4 kept in its IPv4-mapped IPv6 form, so that one
// address is one key whichever family the listener accepted it on.
struct PeerAddress {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const PeerAddress&) const = default;
    auto operator<=>(const PeerAddress&) const = default;
};

// The address of an accepted peer; all zero for a family other than IPv4
// and IPv6.
PeerAddress peer_address_of(const sockaddr_storage& peer);

// An address as terminated text: room for the longest IPv6 form.
using AddressText = std::array<char, INET6_ADDRSTRLEN>;

// Dotted IPv4 for IPv4 and mapped addresses, IPv6 text otherwise.
AddressText to_text(const PeerAddress& address);

// 127/8, ::1, ::ffff:127/104.
bool is_loopback(const PeerAddress& address);

uint16_t peer_port_of(const sockaddr_storage& peer);

// The socket address of an IPv4 or IPv6 literal at `port`; nothing for any
// other text, since no name is looked up.
std::optional<sockaddr_storage> socket_address_of(std::string_view text, uint16_t port);

}  // namespace net
