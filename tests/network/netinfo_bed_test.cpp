// Link information from the real kernel: namespaces whose default route goes through a veth
// or through an interface whose name says Wi-Fi.
#include <gtest/gtest.h>

#include "common/text.h"
#include "network/netinfo.h"
#include "support/bed.h"

namespace zelto {
namespace {

using namespace zelto::testing;

std::string probe_in(const NetNs& ns) {
  RunResult r = ns.exec({NETINFO_PROBE});
  EXPECT_TRUE(r.ok()) << r.err;
  return trim(r.out);
}

// A namespace whose default route leaves through `device`, a veth to a second namespace.
struct RoutedNs {
  explicit RoutedNs(const std::string& device) : host("nih"), peer("nip") {
    add_veth(host, device, "192.0.2.1/24", peer, "eth0", "192.0.2.254/24");
    host.exec_ok({"ip", "route", "add", "default", "via", "192.0.2.254"});
  }
  NetNs host, peer;
};

TEST(LinkInfoBed, WiredVeth) {
  ZELTO_REQUIRE_ROOT();
  RoutedNs ns("eth0");
  EXPECT_EQ(probe_in(ns.host),
            R"({"interface":"eth0","label":"eth0","kind":"ethernet","speed_mbps":10000,"suggest_ethernet":false})");
}

TEST(LinkInfoBed, VethNamedLikeWifi) {
  ZELTO_REQUIRE_ROOT();
  RoutedNs ns("wlan0");
  EXPECT_EQ(probe_in(ns.host),
            R"({"interface":"wlan0","label":"wlan0","kind":"wifi","speed_mbps":10000,"suggest_ethernet":true})");
}

TEST(LinkInfoBed, WifiWithoutKernelSpeedUsesIw) {
  ZELTO_REQUIRE_ROOT();
  // A bridge without ports reports speed -1, as a Wi-Fi card does before association.
  NetNs ns("niw");
  ASSERT_TRUE(ns.exec_ok({"ip", "link", "add", "wlp0s9", "type", "bridge"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "link", "set", "wlp0s9", "up"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "addr", "add", "192.0.2.1/24", "dev", "wlp0s9"}));
  ASSERT_TRUE(ns.exec_ok({"ip", "route", "add", "default", "via", "192.0.2.254", "dev", "wlp0s9"}));

  // The real iw finds no wireless device; the kernel statistics know no speed either.
  EXPECT_EQ(probe_in(ns),
            R"({"interface":"wlp0s9","label":"wlp0s9","kind":"wifi","speed_mbps":null,"suggest_ethernet":true})");

  StandInTools tools;
  tools.add("iw", "printf 'Connected to 02:00:00:00:00:01 (on wlp0s9)\\n\\ttx bitrate: 144.4 MBit/s MCS 15 short GI\\n'");
  EXPECT_EQ(probe_in(ns),
            R"({"interface":"wlp0s9","label":"wlp0s9","kind":"wifi","speed_mbps":144,"suggest_ethernet":true})");
  EXPECT_EQ(tools.calls("iw"), (std::vector<std::vector<std::string>>{{"dev", "wlp0s9", "link"}}));
}

TEST(LinkInfoBed, SpeedFallsBackToTheInterfaceStatistics) {
  ZELTO_REQUIRE_ROOT();
  RoutedNs ns("eth0");
  TempDir empty_sys;  // no kernel folder for the device: the kind comes from the name
  EnterNetNs inside(ns.host);
  LinkInfo info = link_info(empty_sys.path());
  EXPECT_EQ(info.interface, "eth0");
  EXPECT_EQ(info.kind, "ethernet");
  EXPECT_EQ(info.speed_mbps, 10000);  // the veth driver's speed, asked through ethtool
}

TEST(LinkInfoBed, NamespaceWithoutDefaultRoute) {
  ZELTO_REQUIRE_ROOT();
  NetNs ns("nin");
  EXPECT_EQ(probe_in(ns), R"({"interface":null,"label":null,"kind":"other","speed_mbps":null,"suggest_ethernet":false})");
}

}  // namespace
}  // namespace zelto
