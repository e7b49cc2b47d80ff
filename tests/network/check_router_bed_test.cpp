// Router and NAT diagnosis against the real router bed: miniupnpd in `router`, the agent in
// `lan`, echo services in `wan` (the Internet side, behind the router's NAT).
#include <gtest/gtest.h>

#include "network/check_router_public_ip.h"
#include "upnp/router_bed.h"

namespace zelto {
namespace {
using namespace zelto::testing;

const std::string kNoUpnp =
    "No se pudo leer la IP WAN por UPnP (router sin UPnP, UPnP desactivado, o librería miniupnpc no instalada).";

// Settings whose three echo services are `echo` at `host` (the first with its JSON query).
Settings bed_settings(const std::string& host, int port, bool discovery = false) {
  YAML::Node n;
  if (!discovery) n["upnp"]["root_url"] = kRootUrl;
  n["upnp"]["discovery_ms"] = 1000;
  n["network"]["probe_host"] = "192.168.77.1";
  std::string base = "http://" + host + ":" + std::to_string(port);
  for (const auto& path : {"/?format=json", "/ip", "/"}) n["network"]["public_ip_services"].push_back(base + path);
  return Settings(n);
}

RouterDiagnosis diagnose_from(const NetNs& lan, const Settings& s) {
  EnterNetNs in(lan);
  return diagnose(s);
}

TEST(CheckRouterBed, Classifications) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  HttpFixture peer("@peer", "0.0.0.0", &bed.wan());  // answers the address it sees: the router's NAT
  {
    SCOPED_TRACE("public on router");
    auto d = diagnose_from(bed.lan(), bed_settings("1.2.3.1", peer.port()));
    EXPECT_EQ(d.upnp_wan_ip, "1.2.3.4");
    EXPECT_EQ(d.external_ip, "1.2.3.4");
    EXPECT_FALSE(d.host_public_ip);
    EXPECT_EQ(d.classification, "public_ip_on_router");
    EXPECT_EQ(d.notes, std::vector<std::string>{"La WAN del router es pública y coincide con la IP vista desde Internet."});
    EXPECT_EQ(peer.requests().front(), "/");  // read as text: no JSON query
  }
  {
    SCOPED_TRACE("a second NAT upstream");
    HttpFixture other("5.6.7.8", "0.0.0.0", &bed.wan());
    auto d = diagnose_from(bed.lan(), bed_settings("1.2.3.1", other.port()));
    EXPECT_EQ(d.upnp_wan_ip, "1.2.3.4");
    EXPECT_EQ(d.external_ip, "5.6.7.8");
    EXPECT_EQ(d.classification, "wan_public_but_diff_from_external");
    EXPECT_EQ(d.notes, std::vector<std::string>{
                           "La WAN del router es pública pero distinta de la IP externa observada. Puede ser NAT aguas "
                           "arriba/proxy/operador, multi-WAN o IPv6/DS-Lite."});
  }
  {
    SCOPED_TRACE("public address on this host");
    HttpFixture own(kLanIp, "0.0.0.0", &bed.wan());
    auto d = diagnose_from(bed.lan(), bed_settings("1.2.3.1", own.port()));
    EXPECT_EQ(d.upnp_wan_ip, "1.2.3.4");  // still filled in
    EXPECT_TRUE(d.host_public_ip);
    EXPECT_EQ(d.classification, "public_ip_on_host");
    EXPECT_EQ(d.notes, std::vector<std::string>{"La IP publica esta en este mismo equipo: no hay NAT por medio, no hace "
                                                "falta abrir puertos ni usar relay."});
  }
  {
    // miniupnpd answers GetExternalIPAddress with an empty text once its WAN address is
    // reserved, so a carrier-grade WAN reads as "no WAN address" from this router. (A router
    // that reports its 100.64 address is covered by check_router_test.)
    SCOPED_TRACE("WAN switched to 100.64.7.5 at runtime");
    bed.set_wan_ip("100.64.7.5");
    auto d = diagnose_from(bed.lan(), bed_settings("100.64.7.1", peer.port()));
    EXPECT_EQ(d.upnp_wan_ip, std::nullopt);
    EXPECT_EQ(d.external_ip, "100.64.7.5");
    EXPECT_EQ(d.classification, "no_upnp_could_not_read_wan");
    bed.set_wan_ip("1.2.3.4");
  }
  bed.stop_daemon();
  {
    SCOPED_TRACE("no UPnP, echo answering (real discovery, both lookups)");
    auto d = diagnose_from(bed.lan(), bed_settings("1.2.3.1", peer.port(), /*discovery=*/true));
    EXPECT_EQ(d.upnp_wan_ip, std::nullopt);
    EXPECT_EQ(d.external_ip, "1.2.3.4");
    EXPECT_EQ(d.classification, "no_upnp_could_not_read_wan");
    EXPECT_EQ(d.notes, (std::vector<std::string>{kNoUpnp, "IP externa observada: 1.2.3.4. Sin UPnP no se puede confirmar si "
                                                          "está en el router o en la red del ISP."}));
  }
  {
    SCOPED_TRACE("no UPnP, no echo");
    auto d = diagnose_from(bed.lan(), bed_settings("1.2.3.1", 9));
    EXPECT_EQ(d.external_ip, std::nullopt);
    EXPECT_EQ(d.classification, "no_upnp_could_not_read_wan");
    EXPECT_EQ(d.notes, (std::vector<std::string>{kNoUpnp, "Tampoco se pudo obtener la IP externa desde un servicio público."}));
  }
}

}  // namespace
}  // namespace zelto
