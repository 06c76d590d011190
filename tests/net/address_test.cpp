// Peers' addresses: one key per address whichever family it came in on, its
// console text, and which peers count as this machine's own.
#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "net/address.h"

namespace {

struct AddressCase {
    const char* name;
    const char* literal;  // as the peer's socket address would hold it
    const char* text;     // what the console shows
    bool loopback;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class PeerAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(PeerAddressTest, ReadsAsTextAndLoopbackLikeThePeer) {
    const AddressCase& c = GetParam();
    constexpr uint16_t kPeerPort = 50123;
    const auto socket_address = net::socket_address_of(c.literal, kPeerPort);
    ASSERT_TRUE(socket_address.has_value()) << c.literal;
    const net::PeerAddress address = net::peer_address_of(*socket_address);
    EXPECT_EQ(std::string(net::to_text(address).data()), c.text);
    EXPECT_EQ(net::is_loopback(address), c.loopback);
    EXPECT_EQ(net::peer_port_of(*socket_address), kPeerPort);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerAddressTest,
    testing::Values(AddressCase{"IPv4Loopback", "127.0.0.1", "127.0.0.1", true},
                    AddressCase{"IPv4LoopbackNetworkEnd", "127.255.255.254", "127.255.255.254",
                                true},
                    AddressCase{"IPv4BelowLoopback", "126.255.255.255", "126.255.255.255", false},
                    AddressCase{"IPv4AboveLoopback", "128.0.0.1", "128.0.0.1", false},
                    AddressCase{"IPv4Any", "0.0.0.0", "0.0.0.0", false},
                    AddressCase{"IPv6Loopback", "::1", "::1", true},
                    AddressCase{"IPv6Unspecified", "::", "::", false},
                    AddressCase{"IPv6NextToLoopback", "::2", "::2", false},
                    AddressCase{"IPv6Global", "2001:db8::7", "2001:db8::7", false},
                    AddressCase{"MappedLoopback", "::ffff:127.0.0.1", "127.0.0.1", true},
                    AddressCase{"MappedOffLoopback", "::ffff:192.0.2.7", "192.0.2.7", false},
                    // Only the mapped prefix makes an IPv4 address: the
                    // deprecated compatible form is an IPv6 one.
                    AddressCase{"CompatibleNotMapped", "::127.0.0.1", "::127.0.0.1", false},
                    AddressCase{"LongestText", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}),
    board_test::CaseName());

// An IPv4 peer of an IPv4 listener and the same peer of a listener on `::`
// count against one per-address limit.
TEST(PeerAddress, IPv4AndItsMappedFormAreOneKey) {
    const auto v4 = net::socket_address_of("192.0.2.7", 1);
    const auto mapped = net::socket_address_of("::ffff:192.0.2.7", 2);
    const auto other = net::socket_address_of("192.0.2.8", 1);
    ASSERT_TRUE(v4 && mapped && other);
    EXPECT_EQ(v4->ss_family, AF_INET);
    EXPECT_EQ(mapped->ss_family, AF_INET6);
    EXPECT_EQ(net::peer_address_of(*v4), net::peer_address_of(*mapped));
    EXPECT_NE(net::peer_address_of(*v4), net::peer_address_of(*other));
}

}  // namespace
