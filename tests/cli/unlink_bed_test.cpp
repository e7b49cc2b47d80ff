// Unlink against the real router (miniupnpd in a namespace): this machine's VPN mapping goes,
// another host's mapping on a port of our ports file stays.
#include <gtest/gtest.h>

#include "cli/unlink.h"
#include "cli_harness.h"
#include "machine_fixture.h"
#include "network/echo_fixture.h"
#include "upnp/router_bed.h"
#include "upnp/upnp.h"

namespace zelto::testing {
namespace {

// True when `part` occurs anywhere in `text`.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Needs root for the network namespaces of `RouterBed`. Another host on the second LAN holds TCP
// 2222, the same external port as our inactive SSH entry. Unlink must remove only our VPN mapping.
TEST(UnlinkBed, ReleasesOurMappingAndKeepsTheOtherHosts) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  SystemStandIns sys;
  Machine m;
  m.yaml()["upnp"]["root_url"] = kRootUrl;
  m.yaml()["network"]["probe_host"] = "192.168.77.1";
  // The backend points at a closed loopback port, so the unregister call fails and unlink prints
  // its "AVISO" warning yet still finishes.
  m.yaml()["backend"]["url"] = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  m.save_config();
  m.link();
  m.write_data("UPNP_conf.yaml",
               "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, InternalPort: 51820, Active: true}\n"
               "- {Name: SSH, Protocol: TCP, ExternalPort: 2222, InternalPort: 2222, Active: false}\n");
  // The other host's TCP 2222 mapping is made before our ports are applied, so it sits on the
  // router throughout.
  bed.map_from(bed.lan2(), kLan2Ip, 2222, "TCP");
  {
    // `apply_ports` must run inside the LAN namespace to reach the router. Only the active VPN
    // entry opens.
    EnterNetNs in(bed.lan());
    ApplyResult applied = apply_ports(m.data() / "UPNP_conf.yaml", m.settings());
    ASSERT_EQ(applied.opened, std::vector<std::string>{"VPN UDP/51820"});
  }
  ASSERT_TRUE(has(bed.mappings_seen_from(bed.lan()), "UDP 51820->192.168.77.2:51820"));

  // A raw pointer is captured so that the CLI body can enter the LAN namespace itself before
  // running `zelto`.
  const NetNs* lan = &bed.lan();
  const auto args = m.args({"unlink", "-y", "-p", "buena"});
  CliOutcome r = run_cli({.root = sys.with_systemd(), .body = [lan, args] {
                            EnterNetNs in(*lan);
                            return run_zelto(args);
                          }});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "Servidor parado y fuera del arranque.\nPuerto del router liberado (VPN UDP/51820).\nAVISO: "))
      << r.out;
  // The inactive SSH entry is never mentioned, neither on stdout nor stderr.
  EXPECT_FALSE(has(r.out + r.err, "SSH")) << r.out << r.err;
  std::string seen = bed.mappings_seen_from(bed.lan());
  EXPECT_FALSE(has(seen, "UDP 51820->")) << seen;
  EXPECT_TRUE(has(seen, "TCP 2222->192.168.77.3:2222")) << seen;
}

}  // namespace
}  // namespace zelto::testing
