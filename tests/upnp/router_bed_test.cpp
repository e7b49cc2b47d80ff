// The port service against a real router: miniupnpd in a namespace, the agent in `lan`.
#include <gtest/gtest.h>

#include <fstream>

#include "common/log.h"
#include "upnp/router_bed.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {
using nlohmann::json;
using namespace zelto::testing;

// A substring match, so a mapping prefix such as "TCP 2222->" matches any internal address.
bool has(const std::string& listing, const std::string& line) { return listing.find(line) != std::string::npos; }

// Quick settings: the router's known root URL (no SSDP wait), the probe inside the bed.
Settings bed_settings(bool discovery = false) {
  YAML::Node n;
  // Without discovery the fixed root URL is used; discovery_ms is set either way.
  if (!discovery) n["upnp"]["root_url"] = kRootUrl;
  n["upnp"]["discovery_ms"] = 1000;
  n["network"]["probe_host"] = "192.168.77.1";
  return Settings(n);
}

// SSH gives no Protocol and maps external 2222 to internal 2022. OTHER is inactive on 2223, the
// port another host maps in the first test.
const char* kPorts =
    "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, InternalPort: 51820, Active: true, "
    "Description: Vpn server, NewLeaseDuration: 130}\n"
    "- {Name: SSH, ExternalPort: 2222, InternalPort: 2022, Active: true}\n"
    "- {Name: OTHER, ExternalPort: 2223, Active: false}\n";

TEST(RouterBed, ApplyOpensClosesAndReleaseKeepsOtherHosts) {
  // Namespaces need root; the macro is used before anything is created.
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  TempDir dir;
  auto path = dir.write("UPNP_conf.yaml", kPorts);
  // lan2 takes 2223 before the agent runs, so OTHER's port already belongs to a different host.
  bed.map_from(bed.lan2(), kLan2Ip, 2223, "TCP");  // another server in the same house
  {
    // The EnterNetNs scope keeps only the apply inside lan; the listing that follows runs from the
    // test's own context.
    EnterNetNs in(bed.lan());
    auto r = apply_ports(path, bed_settings());
    // OTHER is inactive and not opened, and nothing existed yet to close.
    EXPECT_EQ(r, (ApplyResult{true, {"VPN UDP/51820", "SSH TCP/2222"}, {}, {}}));
  }
  auto seen = bed.mappings_seen_from(bed.lan());
  EXPECT_TRUE(has(seen, "UDP 51820->192.168.77.2:51820")) << seen;
  EXPECT_TRUE(has(seen, "TCP 2222->192.168.77.2:2022")) << seen;
  EXPECT_TRUE(has(seen, "TCP 2223->192.168.77.3:2223")) << seen;

  ASSERT_TRUE(set_port_active(path, "SSH", false));
  {
    EnterNetNs in(bed.lan());
    auto r = apply_ports(path, bed_settings());
    EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
    EXPECT_EQ(r.closed, std::vector<std::string>{"SSH TCP/2222"});  // not OTHER: it is not ours
    EXPECT_TRUE(r.errors.empty());
  }
  seen = bed.mappings_seen_from(bed.lan());
  EXPECT_FALSE(has(seen, "TCP 2222->")) << seen;
  EXPECT_TRUE(has(seen, "TCP 2223->192.168.77.3:2223")) << seen;

  {
    EnterNetNs in(bed.lan());
    auto r = release_ports(path, bed_settings());
    EXPECT_TRUE(r.router);
    EXPECT_EQ(r.released, std::vector<std::string>{"VPN UDP/51820"});
    EXPECT_EQ(r.kept, std::vector<std::string>{"OTHER TCP/2223 -> 192.168.77.3"});
    EXPECT_TRUE(r.errors.empty());
  }
  seen = bed.mappings_seen_from(bed.lan());
  EXPECT_FALSE(has(seen, "UDP 51820->")) << seen;
  EXPECT_TRUE(has(seen, "TCP 2223->192.168.77.3:2223")) << seen;
}

TEST(RouterBed, DiscoveryFindsTheRouter) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  EnterNetNs in(bed.lan());
  auto svc = find_igd(bed_settings(/*discovery=*/true));
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->kind(), IgdService::Kind::IpConnection);
  EXPECT_EQ(svc->root_url(), kRootUrl);
  EXPECT_EQ(svc->get_external_ip_address(), "1.2.3.4");
}

// A router of our own answering SSDP in lan2 (miniupnpd stopped): it offers only a PPP
// connection, which the port service takes.
TEST(RouterBed, DiscoveryOfAPppOnlyRouter) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  // miniupnpd is stopped, so the fake in lan2 is the only one answering the search.
  bed.stop_daemon();
  FakeIgd igd(json{{"bind", kLan2Ip}, {"ssdp_if", kLan2Ip}, {"services", {"ppp"}}}, &bed.lan2());
  EnterNetNs in(bed.lan());
  auto svc = find_igd(bed_settings(/*discovery=*/true));
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->kind(), IgdService::Kind::PppConnection);
  EXPECT_EQ(svc->root_url(), igd.root_url());
}

// Another LAN host answers the search and then drips its description: the real router is
// still found, and soon.
TEST(RouterBed, DiscoveryIsNotHeldByADrippingHost) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  FakeIgd igd(json{{"bind", kLan2Ip}, {"ssdp_if", kLan2Ip}, {"drip", {{"desc", 1.0}}}}, &bed.lan2());
  EnterNetNs in(bed.lan());
  // steady_clock, so changes to the wall clock cannot skew the measured time.
  auto start = std::chrono::steady_clock::now();
  auto svc = find_igd(bed_settings(/*discovery=*/true));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->root_url(), kRootUrl);
  // The dripping description must not keep the search from ending within one discovery pass plus 5
  // s of slack.
  EXPECT_LT(took, UPNP_PASS_SECONDS + 5);
}

// No route for the search at all: no router, and the status file says so (not the router of
// an earlier cycle).
TEST(RouterBed, NoRouteForTheSearchMeansNoRouter) {
  ZELTO_REQUIRE_ROOT();
  // A fresh namespace with no bed: the search has no route.
  NetNs alone("upnpnr");
  TempDir dir;
  auto path = dir.write("data/UPNP_conf.yaml", kPorts);
  // The status file is pre-filled with router true and ts 1, so a rewrite by the service is
  // visible.
  auto estado = dir.write("data/upnp_estado.json", R"({"router":true,"opened":["VPN UDP/51820"],"closed":[],"errors":[],"ts":1})");
  EnterNetNs in(alone);
  auto r = apply_ports(path, bed_settings(/*discovery=*/true));
  EXPECT_FALSE(r.router);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find(": no hay router con UPnP activado."), std::string::npos);

  // With a 3600 s interval only the start-up cycle runs; once it has a result the service is
  // stopped and the file is checked.
  UpnpService service(path, bed_settings(/*discovery=*/true), 3600);
  service.start();
  ASSERT_TRUE(wait_until([&] { return service.last_result().has_value(); }, 30));
  service.stop();
  EXPECT_EQ(json::parse(slurp(estado))["router"], false);
}

TEST(RouterBed, ConflictWithAnotherHost) {
  ZELTO_REQUIRE_ROOT();
  // Another host holds UDP 51820 first. Without secure mode the mapping is taken over for this
  // host. With it, the router refuses DeletePortMapping with 606, nothing opens, and lan2 keeps
  // the port.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure_mode=yes" : "secure_mode=no");
    RouterBed bed(secure);
    TempDir dir;
    auto path = dir.write("UPNP_conf.yaml", "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n");
    bed.map_from(bed.lan2(), kLan2Ip, 51820, "UDP");
    ApplyResult r;
    {
      EnterNetNs in(bed.lan());
      r = apply_ports(path, bed_settings());
    }
    auto seen = bed.mappings_seen_from(bed.lan());
    if (!secure) {
      EXPECT_EQ(r.opened, std::vector<std::string>{"VPN UDP/51820"});
      EXPECT_TRUE(r.errors.empty());
      EXPECT_TRUE(has(seen, "UDP 51820->192.168.77.2:51820")) << seen;
    } else {
      EXPECT_TRUE(r.opened.empty());
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_EQ(r.errors[0], "VPN: DeletePortMapping: 606 Action not authorized");
      EXPECT_TRUE(has(seen, "UDP 51820->192.168.77.3:51820")) << seen;
    }
  }
}

TEST(RouterBed, UpnpOnceThroughTheProgram) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  TempDir dir;
  auto ports = dir.write("UPNP_conf.yaml", kPorts);
  // quick gives the root URL directly; discover must find the router by search within 1000 ms.
  auto quick = dir.write("quick.yaml", std::string("upnp: {root_url: '") + kRootUrl + "'}\nnetwork: {probe_host: 192.168.77.1}\n");
  auto discover = dir.write("discover.yaml", "upnp: {discovery_ms: 1000}\nnetwork: {probe_host: 192.168.77.1}\n");
  auto once = [&](const fs::path& config) {
    return bed.lan().exec({"env", "ZELTO_CONFIG=" + config.string(), ZELTO_AGENT_EXE, "upnp", "-uc", ports.string(), "--once"});
  };
  auto r = once(quick);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"router\":true,\"opened\":[\"VPN UDP/51820\",\"SSH TCP/2222\"],\"closed\":[],\"errors\":[]}\n");
  EXPECT_TRUE(has(bed.mappings_seen_from(bed.lan()), "UDP 51820->192.168.77.2:51820"));

  // With the daemon stopped, the search finds nothing: status 1, JSON still on stdout, and a
  // WARNING on stderr.
  bed.stop_daemon();
  auto none = once(discover);
  EXPECT_EQ(none.code, 1);
  auto j = json::parse(none.out);
  EXPECT_EQ(j["router"], false);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_NE(j["errors"][0].get<std::string>().find(": no hay router con UPnP activado."), std::string::npos);
  EXPECT_NE(none.err.find("WARNING"), std::string::npos);
}

TEST(RouterBed, ServiceWritesStatusAndNoticesTheRouterLeaving) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  TempDir dir;
  auto path = dir.write("data/UPNP_conf.yaml", kPorts);
  auto estado = dir / "data" / "upnp_estado.json";
  std::atomic<int> hooks{0};
  // The hook stores the last result it was given, and hooks counts its calls.
  std::optional<ApplyResult> hooked;
  EnterNetNs in(bed.lan());
  UpnpService service(path, bed_settings(), 3600, [&](const ApplyResult& r) {
    hooked = r;
    ++hooks;
  });
  service.start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(estado); }, 15));
  auto first = json::parse(slurp(estado));
  EXPECT_EQ(first["router"], true);
  EXPECT_EQ(first["opened"], json::array({"VPN UDP/51820", "SSH TCP/2222"}));
  // ts is a floating-point number.
  EXPECT_TRUE(first["ts"].is_number_float());

  bed.stop_daemon();
  // trigger runs a cycle now instead of after 3600 s.
  service.trigger();
  // The assertions need the hook's first call to carry the triggered cycle's result without a
  // router.
  ASSERT_TRUE(wait_until([&] { return hooks == 1; }, 15));
  EXPECT_FALSE(hooked->router);
  auto second = json::parse(slurp(estado));
  EXPECT_EQ(second["router"], false);
  // The rewrite after the router left has a later ts than the first write.
  EXPECT_GT(second["ts"].get<double>(), first["ts"].get<double>());
  service.stop();
}

}  // namespace
}  // namespace zelto
