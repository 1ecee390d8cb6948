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

// Exactly one valid Host field, or none before HTTP/1.1.
TEST(HostHeaderTest, NoneOrExactlyOneValidHostField) {
  const struct {
    int version;
    int fields;
    const char* first;
    bool accepted;
  } cases[] = {
      {9, 0, "", true},
      {10, 0, "", true},
      {11, 0, "", false},
      {10, 1, "localhost:8080", true},
      {11, 1, "localhost:8080", true},
      {11, 1, "", false},
      {10, 1, "", false},
      {11, 1, "a@b", false},
      {11, 2, "localhost:8080", false},
      {10, 2, "localhost:8080", false},
      {11, 3, "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsHostFields(c.version, c.fields, c.first), c.accepted)
        << "version " << c.version << ", " << c.fields << " fields, first '" << c.first << "'";
  }
}

}  // namespace
}  // namespace pedidos
