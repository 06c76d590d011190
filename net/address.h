// A peer's address, whichever family it came on.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

namespace net {

// A peer's address, IPv4 kept in its IPv4-mapped IPv6 form, so that one
// address is one key whichever family the listener accepted it on.
struct PeerAddress {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const PeerAddress&) const = default;
    auto operator<=>(const PeerAddress&) const = default;
};

}  // namespace net
