/*
 * Runs ParseServerCommandLine on lists of arguments and checks what comes back: a filled
 * ServerOptions or an error text, with flags for help and version. One test sets options away from
 * their defaults, two look at the defaults and at how proxy arguments change them, and the last
 * holds the exact wording of refusals. A change to a limit, a default or a message in the parser
 * therefore has to be made here too. Each call gets its whole argument list, so no test leans on
 * another.
 */
#include "frontend/server_options.h"

#include <gtest/gtest.h>

namespace pedidos {
namespace {

// Where DefaultsListenOnLoopbackAtTheRoot names a default, the value given here differs from it,
// so an option that was parsed but not stored would show. The options also have to agree with each
// other: a --max-body-memory of 5000 passes because --max-body-size is lowered to 1000 in the same
// list, while the default size of 16777216 would get it refused.
TEST(ServerOptionsTest, ParsesEveryOption) {
  const ParsedCommandLine parsed = ParseServerCommandLine({"--extension",
                                                           "/x/pedidos.so",
                                                           "--listen",
                                                           "0.0.0.0",
                                                           "--port",
                                                           "0",
                                                           "--script-name",
                                                           "/pedidos/",
                                                           "--threads",
                                                           "8",
                                                           "--max-connections",
                                                           "10",
                                                           "--max-body-size",
                                                           "1000",
                                                           "--max-header-size",
                                                           "4096",
                                                           "--preread-size",
                                                           "0",
                                                           "--idle-timeout",
                                                           "2.5",
                                                           "--read-timeout",
                                                           "0.25",
                                                           "--write-timeout",
                                                           "3",
                                                           "--shutdown-timeout",
                                                           "1",
                                                           "--access-log",
                                                           "off",
                                                           "--min-body-rate",
                                                           "64",
                                                           "--metrics-port",
                                                           "9180",
                                                           "--metrics-listen",
                                                           "::1",
                                                           "--max-connections-per-client",
                                                           "8",
                                                           "--max-body-memory",
                                                           "5000",
                                                           "--max-body-time",
                                                           "1.5",
                                                           "--trusted-proxy",
                                                           "10.0.0.5",
                                                           "--trusted-proxy",
                                                           "2001:db8::/48",
                                                           "--drain-time",
                                                           "0"});
  // A refusal ends the test here, because the next line dereferences the optional. The parser's
  // own error text is printed with the failure.
  ASSERT_TRUE(parsed.options) << parsed.error;
  const ServerOptions& o = *parsed.options;
  EXPECT_EQ(o.extension_path, "/x/pedidos.so");
  EXPECT_EQ(o.listen_address, "0.0.0.0");
  EXPECT_EQ(o.port, 0);
  // The argument was "/pedidos/": the slash at the end is dropped, so the stored name joins
  // directly to a path that starts with one.
  EXPECT_EQ(o.script_name, "/pedidos");
  EXPECT_EQ(o.threads, 8u);
  EXPECT_EQ(o.max_connections, 10u);
  EXPECT_EQ(o.max_body_size, 1000u);
  EXPECT_EQ(o.max_header_size, 4096u);
  EXPECT_EQ(o.preread_size, 0u);
  // Times are given in seconds with up to three decimals and kept as milliseconds: 2.5 becomes
  // 2500 and 0.25 becomes 250, with nothing rounded.
  EXPECT_EQ(o.idle_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.read_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.write_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(o.shutdown_timeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(o.access_log, "off");
  EXPECT_EQ(o.min_body_rate, 64u);
  EXPECT_EQ(o.metrics_port, 9180);
  EXPECT_EQ(o.metrics_listen_address, "::1");
  EXPECT_EQ(o.max_connections_per_client, 8u);
  EXPECT_EQ(o.max_body_memory, 5000u);
  EXPECT_EQ(o.max_body_time, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.drain_time, std::chrono::milliseconds(0))
      << "0 closes idle connections at the stop's start";
  // The option may be repeated, and each use adds an entry. Comparing vectors checks the order as
  // well as the contents, so the entries must stay in the order given.
  EXPECT_EQ(o.trusted_proxies, (std::vector<ClientNetwork>{*ParseClientNetwork("10.0.0.5"),
                                                           *ParseClientNetwork("2001:db8::/48")}))
      << "the proxies given replace loopback";
}

TEST(ServerOptionsTest, TrustedProxiesAreLoopbackUnlessToldOtherwise) {
  // Taken from LoopbackNetworks instead of being spelled out, so the test holds whatever entries
  // that list has.
  const std::vector<ClientNetwork> loopback = LoopbackNetworks();
  const std::vector<ClientNetwork> proxy = {*ParseClientNetwork("192.0.2.7")};
  std::vector<ClientNetwork> both = loopback;
  both.push_back(proxy.front());
  // No option leaves loopback in place, "none" empties the list, and an address alone replaces
  // loopback. To keep loopback next to an address it has to be named as well, as the last case
  // does.
  struct Case {
    std::vector<std::string> args;
    std::vector<ClientNetwork> trusted;
  } cases[] = {
      {{}, loopback},
      {{"--trusted-proxy", "none"}, {}},
      {{"--trusted-proxy", "192.0.2.7"}, proxy},
      {{"--trusted-proxy", "loopback", "--trusted-proxy", "192.0.2.7"}, both},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = ParseServerCommandLine(c.args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    EXPECT_EQ(parsed.options->trusted_proxies, c.trusted) << ::testing::PrintToString(c.args);
  }
}

TEST(ServerOptionsTest, DefaultsListenOnLoopbackAtTheRoot) {
  // An empty command line is valid: the parser demands no option, not even --extension.
  const ParsedCommandLine parsed = ParseServerCommandLine({});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->listen_address, "127.0.0.1");
  EXPECT_EQ(parsed.options->script_name, "");
  EXPECT_EQ(parsed.options->preread_size, 48u * 1024);
  // An unset optional is not the same as port 0, which --metrics-port accepts as a value.
  EXPECT_FALSE(parsed.options->metrics_port) << "metrics are off unless asked for";
  EXPECT_EQ(parsed.options->metrics_listen_address, "127.0.0.1");
  EXPECT_EQ(parsed.options->max_connections_per_client, 64u);
  // The limit is in bytes: 256 shifted left by 20 is 268435456, or 256 MiB.
  EXPECT_EQ(parsed.options->max_body_memory, 256u << 20);
  EXPECT_EQ(parsed.options->max_body_time, std::chrono::seconds(60));
  EXPECT_EQ(parsed.options->drain_time, std::chrono::seconds(1));
  // The parser refuses a memory limit below the body size, so the two defaults must satisfy that
  // rule between themselves. Raising the default body size above the memory default would break
  // it.
  EXPECT_GE(parsed.options->max_body_memory, parsed.options->max_body_size);
}

TEST(ServerOptionsTest, RefusesWrongArguments) {
  // Each case departs from the defaults in one respect. A range check comes before the comparison
  // of options: 4294967296 is one above the largest body size and gets the range message, although
  // it exceeds the default body memory too. The comparison uses the default for an option not
  // given, so a memory limit of 1000 is measured against 16777216. Zero is refused for
  // --idle-timeout and --max-body-time but lies within the range of --drain-time. Host names are
  // no addresses here, not even "localhost".
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"serve"}, "unexpected argument 'serve'"},
      {{"--colour", "red"}, "unknown option '--colour'"},
      {{"--threads"}, "--threads needs a value"},
      {{"--threads", "0"}, "--threads takes a whole number from 1 to 1024, not '0'"},
      {{"--port", "-1"}, "--port takes a whole number from 0 to 65535, not '-1'"},
      {{"--port", "80x"}, "--port takes a whole number from 0 to 65535, not '80x'"},
      {{"--idle-timeout", "0"}, "--idle-timeout must be above zero"},
      {{"--read-timeout", "1.2345"},
       "--read-timeout takes seconds with at most three decimals, not '1.2345'"},
      {{"--script-name", "pedidos"}, "--script-name must start with '/', not 'pedidos'"},
      {{"--script-name", "/a?b"}, "--script-name must be a plain path, not '/a?b'"},
      {{"--max-header-size", "10"},
       "--max-header-size takes a whole number from 1024 to 1048576, not '10'"},
      {{"--min-body-rate", "0"},
       "--min-body-rate takes a whole number from 1 to 1073741824, not '0'"},
      {{"--listen", "nonsense"}, "--listen takes a numeric IPv4 or IPv6 address, not 'nonsense'"},
      {{"--listen", "localhost"}, "--listen takes a numeric IPv4 or IPv6 address, not 'localhost'"},
      {{"--listen", "127.0.0.1:80"},
       "--listen takes a numeric IPv4 or IPv6 address, not '127.0.0.1:80'"},
      {{"--metrics-listen", ""}, "--metrics-listen takes a numeric IPv4 or IPv6 address, not ''"},
      {{"--metrics-port", "65536"},
       "--metrics-port takes a whole number from 0 to 65535, not '65536'"},
      {{"--metrics-port"}, "--metrics-port needs a value"},
      {{"--max-connections-per-client", "0"},
       "--max-connections-per-client takes a whole number from 1 to 1000000, not '0'"},
      {{"--trusted-proxy", "proxy.example"},
       "--trusted-proxy takes a numeric IPv4 or IPv6 address with an optional /BITS, 'loopback' or "
       "'none', not "
       "'proxy.example'"},
      {{"--trusted-proxy", "10.0.0.0/40"},
       "--trusted-proxy takes a numeric IPv4 or IPv6 address with an optional /BITS, 'loopback' or "
       "'none', not "
       "'10.0.0.0/40'"},
      {{"--max-body-time", "0"}, "--max-body-time must be above zero"},
      {{"--drain-time", "-1"}, "--drain-time takes a whole number from 0 to 86400, not '-1'"},
      {{"--max-body-memory", "1000"},
       "--max-body-memory (1000) must be at least --max-body-size (16777216)"},
      {{"--max-body-size", "4294967296"},
       "--max-body-size takes a whole number from 0 to 4294967295, not '4294967296'"},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine parsed = ParseServerCommandLine(c.args);
    // Both halves matter: the options must be unset and the message must match in full, including
    // the quoted argument and the limits. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_FALSE(parsed.options) << c.error;
    EXPECT_EQ(parsed.error, c.error);
  }
  // Both flags are noticed behind another option, so they need not come first.
  EXPECT_TRUE(ParseServerCommandLine({"--port", "1", "--help"}).show_help);
  EXPECT_TRUE(ParseServerCommandLine({"--port", "1", "--version"}).show_version);
}

}  // namespace
}  // namespace pedidos
