/*
 * Table-driven tests for splitting text into host and port and for parsing numeric socket
 * addresses. The splitter is tried under both port rules and its parts are compared one by one.
 * The address parser is checked by printing the result back, so different spellings of one address
 * must come out the same.
 */
#include <metrics/host_port.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using metrics::PortRule;

TEST(HostPort, SplitsHostAndPort) {
  struct Case {
    std::string text;
    PortRule rule;
    // An empty string is not a rejection: ":80" is accepted and has "" as its host.
    std::optional<std::string> host;  // empty: rejected
    std::optional<std::uint16_t> port;
    bool bracketed;
  };
  // "host" and "host:" are rejected when the port is required and give a host without a port when
  // it is optional. "host:008125" is refused although its digits amount to 8125.
  const Case cases[] = {
      {"127.0.0.1:8125", PortRule::Required, "127.0.0.1", 8125, false},
      {"carbon.example:2003", PortRule::Required, "carbon.example", 2003, false},
      {"[::1]:65535", PortRule::Required, "::1", 65535, true},
      {"::1:80", PortRule::Required, "::1", 80, false},  // the last colon starts the port
      {":80", PortRule::Required, "", 80, false},
      {"host", PortRule::Required, std::nullopt, std::nullopt, false},
      {"host:", PortRule::Required, std::nullopt, std::nullopt, false},
      {"host:65536", PortRule::Required, std::nullopt, std::nullopt, false},
      {"host:008125", PortRule::Required, std::nullopt, std::nullopt, false},
      {"host:+80", PortRule::Required, std::nullopt, std::nullopt, false},
      {"host:80x", PortRule::Required, std::nullopt, std::nullopt, false},
      {"[::1]", PortRule::Required, std::nullopt, std::nullopt, false},
      {"[::1:80", PortRule::Required, std::nullopt, std::nullopt, false},
      {"[::1]x:80", PortRule::Required, std::nullopt, std::nullopt, false},
      {"host", PortRule::Optional, "host", std::nullopt, false},
      {"host:", PortRule::Optional, "host", std::nullopt, false},
      {"[::1]", PortRule::Optional, "::1", std::nullopt, true},
      {"[::1]:8686", PortRule::Optional, "::1", 8686, true},
      {"host:x", PortRule::Optional, std::nullopt, std::nullopt, false},
      {"::", PortRule::Optional, std::nullopt, std::nullopt, false},  // found by fuzzing
      {"a:b:", PortRule::Optional, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto parts = metrics::split_host_port(c.text, c.rule);
    ASSERT_EQ(parts.has_value(), c.host.has_value()) << c.text;
    // A rejected text has no parts to compare; the assertion above has already confirmed that
    // rejection was expected.
    if (!parts) continue;
    EXPECT_EQ(parts->host, *c.host) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->bracketed, c.bracketed) << c.text;
  }
}

TEST(HostPort, ReadsNumericAddressesInCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // empty: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:8125", "127.0.0.1:8125"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8125", "[::1]:8125"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"localhost:8125", std::nullopt},
      {"::1:8125", std::nullopt},  // IPv6 needs its brackets here
      {"[127.0.0.1]:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:99999", std::nullopt},
      {std::string("127.0.0.1\0x:80", 13), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto address = metrics::parse_ip_socket_address(c.text);
    ASSERT_EQ(address.has_value(), c.canonical.has_value()) << c.text;
    if (address) {
      // The long form [0:0:0:0:0:0:0:1]:80 must print as [::1]:80, so the text is compared with
      // the canonical form and not with the input.
      EXPECT_EQ(metrics::to_string(*address), *c.canonical) << c.text;
    }
  }
}

}  // namespace
