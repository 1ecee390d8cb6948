// The front end's Host check as a plain function.
#include "frontend/host_header.h"

#include <gtest/gtest.h>

#include <string>

namespace pedidos {
namespace {

// Checks the two Host functions directly, without a server: first IsValidHostHeader on single
// values, then AcceptsHostFields, which also takes the number of Host fields.
TEST(HostHeaderTest, OnlyAPlainHostWithAnOptionalPortIsValid) {
  // A colon must be followed by a usable port: "host:" has none, and 99999 is above 65535, the
  // highest TCP port. Brackets must pair up and hold an address, so "[host]" fails too.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"127.0.0.1:8080", true},
      {"Shop.Example.com", true},
      {"[::1]:8080", true},
      {"[2001:db8::1]", true},
      {"a.b-c_d~e:1", true},
      {"", false},
      {"user@host", false},
      {"user:pass@host:80", false},
      {"host:", false},
      {":8080", false},
      {"host:99999", false},
      {"host:80:80", false},
      {"host:8 0", false},
      {"ho st", false},
      {"host\tx", false},
      {"host\x01", false},
      {"host\x7f", false},
      {"h\xc3\xb3st", false},
      {"[::1", false},
      {"::1]", false},
      {"[::1]]", false},
      {"[host]", false},
      {"host/path", false},
      {"host\\path", false},
      {"host, other", false},
      {"<script>", false},
      {std::string(270, 'a'), false},
  };
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(IsValidHostHeader(value), valid) << value;
  }
}

// The count decides how the value is taken: an empty value passes with no field but fails with
// one, and two fields fail even with a valid value.
TEST(HostHeaderTest, NoneOrExactlyOneValidHostField) {
  EXPECT_TRUE(AcceptsHostFields(0, ""));
  EXPECT_TRUE(AcceptsHostFields(1, "localhost:8080"));
  EXPECT_FALSE(AcceptsHostFields(1, ""));
  EXPECT_FALSE(AcceptsHostFields(1, "a@b"));
  EXPECT_FALSE(AcceptsHostFields(2, "localhost:8080"));
  EXPECT_FALSE(AcceptsHostFields(3, "localhost"));
}

}  // namespace
}  // namespace pedidos
