// Connections per client: which addresses count as one client, which are
// exempt, and that a closed connection gives its client's place back.
#include "frontend/client_connections.h"

#include <gtest/gtest.h>

#include <vector>

namespace pedidos {
namespace {

// make_address throws on text that is no address, so a typo in a table ends the test with an
// exception instead of passing as a mismatch.
boost::asio::ip::address Address(const char* text) { return boost::asio::ip::make_address(text); }

TEST(ClientConnectionsTest, ParsesAddressesAndNetworks) {
  struct Case {
    const char* text;
    bool valid;
    // Both stay empty in the invalid rows, which have no network to ask.
    std::vector<const char*> inside, outside;
  } cases[] = {
      {"10.1.2.3", true, {"10.1.2.3", "::ffff:10.1.2.3"}, {"10.1.2.4", "::1"}},
      {"10.1.2.3/24", true, {"10.1.2.0", "10.1.2.255"}, {"10.1.3.0"}},
      {"10.1.2.3/0", true, {"0.0.0.0", "255.255.255.255"}, {"2001:db8::1"}},
      {"127.0.0.0/8", true, {"127.0.0.1", "127.255.0.2"}, {"128.0.0.1"}},
      {"2001:db8::/32", true, {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"::1", true, {"::1"}, {"::2", "127.0.0.1"}},
      {"::ffff:10.0.0.1", true, {"10.0.0.1"}, {"10.0.0.2"}},
      {"10.1.2.3/33", false, {}, {}},
      {"::1/129", false, {}, {}},
      {"10.1.2.3/", false, {}, {}},
      {"10.1.2.3/x", false, {}, {}},
      {"/8", false, {}, {}},
      {"localhost", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto network = ParseClientNetwork(c.text);
    // Must be an ASSERT: it leaves the test before the loops below could dereference an empty
    // optional.
    ASSERT_EQ(network.has_value(), c.valid);
    for (const char* address : c.inside)
      EXPECT_TRUE(network->Contains(Address(address))) << address;
    for (const char* address : c.outside)
      EXPECT_FALSE(network->Contains(Address(address))) << address;
  }
}

// The steps share one limit and run in order, so each row's outcome depends on the rows before it.
TEST(ClientConnectionsTest, EachClientGetsItsLimitAndExemptAddressesNone) {
  ClientConnectionLimit limit(2, {*ParseClientNetwork("10.9.0.0/16")});
  struct Step {
    const char* address;
    bool counted;  // a key comes back
    bool refused;
  } steps[] = {
      {"10.0.0.1", true, false},
      {"::ffff:10.0.0.1", true, false},  // the same client, in IPv6 form
      {"10.0.0.1", false, true},         // its third
      {"10.0.0.2", true, false},         // another client is served
      {"2001:db8:1:2::1", true, false},
      {"2001:db8:1:2:ffff::9", true, false},  // the same /64
      {"2001:db8:1:2::77", false, true},
      {"2001:db8:1:3::1", true, false},  // the next /64 is another client
      {"10.9.200.1", false, false},      // exempt, however many
      {"10.9.200.1", false, false},
      {"10.9.200.1", false, false},
  };
  std::vector<ClientConnectionLimit::ClientKey> open;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.address);
    // Starts as true so that an accepted connection passes only if Open itself sets it to false.
    bool refused = true;
    // No key comes back both for a refused connection and for an exempt one; only `refused` tells
    // the two apart.
    const auto key = limit.Open(Address(step.address), refused);
    EXPECT_EQ(key.has_value(), step.counted);
    EXPECT_EQ(refused, step.refused);
    if (key) open.push_back(*key);
  }
  // Still 2 after three attempts: a refused connection is not counted.
  EXPECT_EQ(limit.OpenFrom(Address("10.0.0.1")), 2u);
  // This address never connected; it reads the count of its /64.
  EXPECT_EQ(limit.OpenFrom(Address("2001:db8:1:2::abcd")), 2u);
  EXPECT_EQ(limit.OpenFrom(Address("10.9.200.1")), 0u);

  // A closed connection frees its client's place, and only that one.
  limit.Close(open[0]);
  EXPECT_EQ(limit.OpenFrom(Address("10.0.0.1")), 1u);
  bool refused = true;
  const auto again = limit.Open(Address("10.0.0.1"), refused);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(refused);
  // `refused` is false from the call before, so the true expected next has to come from this one.
  // The reopened connection brought the client from 1 back to its limit of 2.
  EXPECT_FALSE(limit.Open(Address("10.0.0.1"), refused).has_value());
  EXPECT_TRUE(refused);
  for (const auto& key : open) limit.Close(key);
  limit.Close(*again);
  EXPECT_EQ(limit.OpenFrom(Address("10.0.0.1")), 0u);
  EXPECT_EQ(limit.OpenFrom(Address("2001:db8:1:2::1")), 0u);
}

TEST(ClientConnectionsTest, LoopbackIsBothFamiliesLoopback) {
  const std::vector<ClientNetwork> loopback = LoopbackNetworks();
  // True when at least one of the networks holds the address, since a single network cannot cover
  // both families.
  const auto contains = [&](const char* text) {
    for (const ClientNetwork& network : loopback) {
      if (network.Contains(Address(text))) return true;
    }
    return false;
  };
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.200.1.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(contains(address)) << address;
  }
  for (const char* address : {"128.0.0.1", "10.0.0.1", "::2", "fe80::1"}) {
    EXPECT_FALSE(contains(address)) << address;
  }
}

}  // namespace
}  // namespace pedidos
