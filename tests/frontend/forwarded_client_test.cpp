// The client and request id a trusted proxy passes on: read from the end of
// X-Forwarded-For past trusted proxies only, never beyond a malformed value.
#include "frontend/forwarded_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pedidos {
namespace {

std::vector<ClientNetwork> Networks(const std::vector<std::string>& texts) {
  std::vector<ClientNetwork> networks;
  for (const std::string& text : texts) networks.push_back(*ParseClientNetwork(text));
  return networks;
}

TEST(ForwardedClientTest, TheClientIsTheLastAddressThatIsNoTrustedProxy) {
  const std::vector<ClientNetwork> trusted = Networks({"127.0.0.0/8", "::1", "10.0.0.0/8"});
  struct Case {
    std::vector<std::string_view> fields;
    std::string client;
  } cases[] = {
      {{}, "127.0.0.1"},
      {{"203.0.113.9"}, "203.0.113.9"},
      {{" 203.0.113.9 "}, "203.0.113.9"},
      // What the client wrote before the proxy's entry proves nothing.
      {{"6.6.6.6, 203.0.113.9"}, "203.0.113.9"},
      {{"6.6.6.6", "203.0.113.9"}, "203.0.113.9"},
      // A chain of trusted proxies is passed over.
      {{"203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
      {{"203.0.113.9", "10.1.2.3, 127.0.0.1"}, "203.0.113.9"},
      {{"2001:db8::7"}, "2001:db8::7"},
      {{"2001:DB8:0:0::7"}, "2001:db8::7"},
      // Nothing but trusted proxies: the farthest of them.
      {{"10.9.9.9, 10.1.2.3"}, "10.9.9.9"},
      // A value that is no address ends the reading: the nearest proxy
      // before it is what is known, the peer when the last one is bad.
      {{"203.0.113.9, unknown, 10.1.2.3"}, "10.1.2.3"},
      {{"203.0.113.9, unknown"}, "127.0.0.1"},
      {{"203.0.113.9:4711"}, "127.0.0.1"},
      {{"[2001:db8::7]"}, "127.0.0.1"},
      {{"203.0.113.9,"}, "127.0.0.1"},
      {{""}, "127.0.0.1"},
      {{"a.example"}, "127.0.0.1"},
      {{"203.0.113.9\r\nX: y"}, "127.0.0.1"},
      {{std::string_view("203.0.113.9\0", 12)}, "127.0.0.1"},
      {{"1.2.3.4 5.6.7.8"}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (std::string_view field : c.fields) shown += "[" + std::string(field) + "]";
    EXPECT_EQ(ForwardedClientAddress("127.0.0.1", c.fields, trusted), c.client) << shown;
  }
  // Without trusted networks the last entry is the client.
  EXPECT_EQ(ForwardedClientAddress("127.0.0.1", {"203.0.113.9, 10.1.2.3"}, {}), "10.1.2.3");
}

TEST(ForwardedClientTest, OnlyPlainIdsMayStandAsTheRequestId) {
  for (const std::string& id : {std::string("0f3c9a7e2b1d4c5a8e6f7a9b0c1d2e3f"), std::string("a"),
                                std::string("req-1_2.3"), std::string(64, 'x')}) {
    EXPECT_TRUE(IsPlainRequestId(id)) << id;
  }
  for (const std::string& id :
       {std::string(), std::string(65, 'x'), std::string("a b"), std::string("a\"b"),
        std::string("a\nb"), std::string("a=b"), std::string("caf\xc3\xa9")}) {
    EXPECT_FALSE(IsPlainRequestId(id)) << id;
  }
}

TEST(ForwardedClientTest, TrustedProxiesAreThoseOfTheNetworksGiven) {
  const std::vector<ClientNetwork> trusted = Networks({"127.0.0.0/8", "::1"});
  EXPECT_TRUE(IsTrustedProxy("127.0.0.1", trusted));
  EXPECT_TRUE(IsTrustedProxy("127.9.9.9", trusted));
  EXPECT_TRUE(IsTrustedProxy("::1", trusted));
  EXPECT_TRUE(IsTrustedProxy("::ffff:127.0.0.1", trusted));
  EXPECT_FALSE(IsTrustedProxy("128.0.0.1", trusted));
  EXPECT_FALSE(IsTrustedProxy("", trusted));
  EXPECT_FALSE(IsTrustedProxy("127.0.0.1", {}));
}

}  // namespace
}  // namespace pedidos
