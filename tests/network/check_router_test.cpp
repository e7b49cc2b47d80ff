// Router and NAT diagnosis without a bed: address ranges, echo answers, and a router (the
// fault-injecting IGD on loopback) that reports a carrier-grade WAN address.
#include <gtest/gtest.h>

#include "network/check_router_public_ip.h"
#include "network/echo_fixture.h"
#include "upnp/router_bed.h"

namespace zelto {
namespace {
using namespace zelto::testing;

TEST(CheckRouter, PrivateAndCarrierGradeRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.2.3", true},       {"10.0.0.1", true},        {"127.0.0.1", true},      {"169.254.3.4", true},
      {"172.16.0.1", true},    {"172.31.255.255", true},  {"172.32.0.1", false},    {"192.0.0.1", true},
      {"192.0.0.9", false},    {"192.0.0.10", false},     {"192.0.2.7", true},      {"192.168.1.1", true},
      {"198.18.0.1", true},    {"198.19.255.1", true},    {"198.20.0.1", false},    {"198.51.100.2", true},
      {"203.0.113.9", true},   {"240.0.0.1", true},       {"255.255.255.255", true}, {"100.64.0.1", true},
      {"100.127.255.254", true}, {"100.128.0.1", false},  {"100.63.255.255", false}, {"1.2.3.4", false},
      {"8.8.8.8", false},      {"fd00::1", false},        {"::1", false},           {"not an address", false},
  };
  // The address is printed with each failure so the failing case is named.
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_private_or_cgn(address), expected) << address;
}

TEST(CheckRouter, ExternalAddressSkipsAnswersThatAreNotAddresses) {
  EchoServer echo("198.51.100.20");
  // The first service is asked without its JSON query and read as text.
  auto skipped = network_settings({echo.url("/status500?format=json"), echo.url("/notjson"), echo.url("/text")});
  EXPECT_EQ(get_external_ip(skipped, 3), "198.51.100.20");
  // The first recorded request must not carry format=json, even though that service's URL includes
  // it.
  EXPECT_EQ(echo.hits().front().find("format=json"), std::string::npos);

  // None of these yields an address: one gives an empty body, one a 404, and one is a port with no
  // listener.
  auto none = network_settings({echo.url("/empty"), echo.url("/status404"), "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/"});
  EXPECT_EQ(get_external_ip(none, 3), std::nullopt);
  EXPECT_FALSE(host_public_ip(none, std::nullopt));
  EXPECT_TRUE(host_public_ip(none, std::string("127.0.0.1")));
}

// An echo service that answers with a page instead of an address is passed over.
TEST(CheckRouter, ExternalAddressSkipsAnHtmlAnswer) {
  // The address is embedded in an HTML page, so the body as a whole is not an address and this
  // service is passed over.
  HttpFixture page("<html><body>Your IP is 198.51.100.20</body></html>", "127.0.0.1");
  // This service's body is a valid address, but it answers with status 503.
  HttpFixture error_page("198.51.100.30", "127.0.0.1", nullptr, 503);
  EchoServer echo("203.0.113.9");
  auto s = network_settings({"http://127.0.0.1:" + std::to_string(page.port()) + "/",
                             "http://127.0.0.1:" + std::to_string(error_page.port()) + "/ip", echo.url("/text")});
  EXPECT_EQ(get_external_ip(s, 3), "203.0.113.9");
  // Each service that was passed over was asked exactly once, with no retry.
  EXPECT_EQ(page.requests().size(), 1u);
  EXPECT_EQ(error_page.requests().size(), 1u);
}

Settings with_router(Settings s, const std::string& root_url) {
  // Setting upnp.root_url makes diagnose ask this router directly instead of discovering one.
  s.data["upnp"]["root_url"] = root_url;
  return s;
}

TEST(CheckRouter, RouterReportingCarrierGradeWan) {
  FakeIgd igd(nlohmann::json{{"external_ip", "100.64.7.5"}});
  EchoServer echo("203.0.113.50");
  auto d = diagnose(with_router(network_settings({echo.url("/text"), echo.url("/text"), echo.url("/text")}), igd.root_url()));
  EXPECT_EQ(d.upnp_wan_ip, "100.64.7.5");
  EXPECT_EQ(d.external_ip, "203.0.113.50");
  EXPECT_EQ(d.classification, "router_wan_private_or_cgnat");
  EXPECT_FALSE(d.host_public_ip);
  EXPECT_EQ(d.notes, std::vector<std::string>{
                         "La WAN del router es privada/CGNAT (o tras otro NAT). No tienes IP pública directa en el router."});
  // Comparing the dump against an ordered_json checks the order of the keys as well as their
  // values.
  EXPECT_EQ(d.to_json().dump(),
            nlohmann::ordered_json({{"upnp_wan_ip", "100.64.7.5"}, {"external_ip", "203.0.113.50"},
                                    {"classification", "router_wan_private_or_cgnat"}, {"host_public_ip", false},
                                    {"notes", d.notes}})
                .dump());
}

TEST(CheckRouter, PublicWanWithEchoServicesUnreachable) {
  FakeIgd igd(nlohmann::json{{"external_ip", "1.2.3.4"}});
  std::string dead = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
  auto d = diagnose(with_router(network_settings({dead, dead, dead}), igd.root_url()));
  EXPECT_EQ(d.upnp_wan_ip, "1.2.3.4");
  EXPECT_EQ(d.external_ip, std::nullopt);
  // There is no external address to compare against, yet a public WAN still gets this
  // classification.
  EXPECT_EQ(d.classification, "wan_public_but_diff_from_external");
}

}  // namespace
}  // namespace zelto
