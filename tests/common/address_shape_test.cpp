/*
 * Checks, by table, which strings the address validators accept: IPv4 and IPv6 addresses, host
 * names, host:port endpoints, CIDR blocks, and comma-separated lists of one of these. Each row
 * gives the expected answer of every validator for one string, so a string of one shape is also
 * checked as rejected by all the others. The rows with a trailing newline, an embedded NUL byte or
 * extra configuration lines after the value show that a value passes only when the whole string
 * has the shape.
 */
#include "common/address_shape.h"

#include <gtest/gtest.h>

#include <string>

using namespace zelto;

TEST(AddressShape, Table) {
  struct Case {
    std::string text;
    // is_cidr also accepts a bare IPv4 or IPv6 address, not only a prefix; a prefix length past 32
    // or 128 is rejected.
    bool v4, v6, host, host_port, cidr;
  } cases[] = {
      {"203.0.113.7", true, false, false, false, true},
      {"203.0.113.7\n", false, false, false, false, false},
      {std::string("203.0.113.7\0x", 13), false, false, false, false, false},
      {"203.0.113.7\n\n[Interface]\nPostUp = touch /tmp/x\n#", false, false, false, false, false},
      {"<html>", false, false, false, false, false},
      {"256.1.1.1", false, false, false, false, false},
      {"10.8.0.0/24", false, false, false, false, true},
      {"10.8.0.0/33", false, false, false, false, false},
      {"fd00::1", false, true, false, false, true},
      {"::/0", false, false, false, false, true},
      {"fd00::/129", false, false, false, false, false},
      {"vpn.example.test", false, false, true, false, false},
      {"xn--mvil-5qa.example", false, false, true, false, false},
      {"-bad.example", false, false, false, false, false},
      {"under_score.example", false, false, false, false, false},
      {"vpn example", false, false, false, false, false},
      {std::string(64, 'a') + ".example", false, false, false, false, false},
      {"vpn.example.test:51820", false, false, false, true, false},
      {"203.0.113.7:1", false, false, false, true, false},
      {"[fd00::1]:51820", false, false, false, true, false},
      {"fd00::1:5182", false, true, false, false, true},  // an address, not an endpoint
      {"vpn.example.test:0", false, false, false, false, false},
      {"vpn.example.test:65536", false, false, false, false, false},
      {"vpn.example.test:51820\nPostUp = x", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_ipv4_address(c.text), c.v4);
    EXPECT_EQ(is_ipv6_address(c.text), c.v6);
    EXPECT_EQ(is_host_name(c.text), c.host);
    EXPECT_EQ(is_host_port(c.text), c.host_port);
    EXPECT_EQ(is_cidr(c.text), c.cidr);
  }
}

// Items are split on commas, and blanks or tabs may follow a comma. An empty list, a trailing
// comma, or a newline anywhere makes the whole list false, even when every item alone would pass.
TEST(AddressShape, Lists) {
  EXPECT_TRUE(is_list_of("0.0.0.0/0, ::/0", is_cidr));
  EXPECT_TRUE(is_list_of("10.0.0.0/8,\t192.0.2.1", is_cidr));
  EXPECT_FALSE(is_list_of("0.0.0.0/0,", is_cidr));
  EXPECT_FALSE(is_list_of("", is_cidr));
  EXPECT_FALSE(is_list_of("0.0.0.0/0\n, ::/0", is_cidr));
  EXPECT_FALSE(is_list_of("0.0.0.0/0, ::/0\n[Peer]", is_cidr));
}
