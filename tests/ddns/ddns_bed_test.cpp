// DDNS against the real router, from `lan`, with the zone resolved through the namespace's own
// hosts file (/etc/netns/<lan>/hosts, which `ip netns exec` puts in place of /etc/hosts).
#include <gtest/gtest.h>

#include <fstream>

#include <sstream>

#include "common/log.h"
#include "common/text.h"
#include "ddns/api_ddns.h"
#include "ddns/ddns.h"
#include "upnp/router_bed.h"

namespace zelto {
namespace {
using namespace zelto::testing;

const std::string kToken = "bed-t0ken-9f";

// /etc/netns/<ns>/: hosts with `hosts`, and a resolver on the namespace's own loopback where
// nothing listens, so that an unknown name fails at once without leaving the namespace.
class NamespaceResolver {
 public:
  NamespaceResolver(const NetNs& ns, const std::string& hosts) : dir_(fs::path("/etc/netns") / ns.name()) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n" << hosts;
    std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  ~NamespaceResolver() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

struct DdnsRun {
  RunResult result;
  std::vector<std::string> requests;
};

// DDNS -d -dc <config> in `lan`, interrupted (SIGINT) after `seconds`. --foreground: without it
// timeout signals the child and then its whole group, and the second signal can land after the
// program has already stopped and restored the default action; Ctrl+C and systemd signal once.
DdnsRun run_ddns(const RouterBed& bed, const std::string& zone, const std::string& hosts, int seconds) {
  NamespaceResolver resolver(bed.lan(), hosts);
  HttpFixture provider("addresses updated", "127.0.0.1", &bed.lan());
  TempDir dir;
  auto config = dir.write("ddns.yaml", "zone: " + zone + "\ntoken: " + kToken + "\nipv4: 7.7.7.7\nupdate_url: http://127.0.0.1:" +
                                           std::to_string(provider.port()) + "\n");
  DdnsRun run;
  run.result = run_process({"timeout", "--foreground", "--preserve-status", "-s", "INT", std::to_string(seconds), "ip", "netns", "exec",
                            bed.lan().name(), ZELTO_DDNS_EXE, "-d", "-dc", config.string()});
  run.requests = provider.requests();
  return run;
}

TEST(DdnsBed, NameAlreadyOnTheRouterAddress) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  auto run = run_ddns(bed, "casa.zelto.test", "1.2.3.4 casa.zelto.test\n", 12);
  EXPECT_EQ(run.result.code, 0) << run.result.err;  // Ctrl+C ends it quietly
  EXPECT_EQ(run.result.out, "Current IP: 1.2.3.4\n");
  EXPECT_TRUE(run.requests.empty());
}

TEST(DdnsBed, NameElsewhereIsUpdated) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  auto run = run_ddns(bed, "casa.zelto.test", "5.6.7.8 casa.zelto.test\n", 12);
  EXPECT_EQ(run.result.code, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "Current IP: 1.2.3.4\n");
  EXPECT_EQ(run.requests, std::vector<std::string>{"/api/update?token=" + kToken + "&zone=casa.zelto.test&ipv4=7.7.7.7"});
  EXPECT_EQ(run.result.err.find(kToken), std::string::npos);
}

// systemd stops a service with SIGTERM: that is a normal end, status 0. In a namespace with
// no route at all, the search for a router cannot even be sent: that is no router, not a crash.
TEST(DdnsBed, TerminatedEndsWithStatusZero) {
  ZELTO_REQUIRE_ROOT();
  NetNs alone("ddns");
  TempDir dir;
  auto config = dir.write("ddns.yaml", "zone: localhost\ntoken: " + kToken + "\nipv4: 7.7.7.7\n");
  auto r = run_process({"timeout", "--foreground", "--preserve-status", "-s", "TERM", "4", "ip", "netns", "exec", alone.name(),
                        ZELTO_DDNS_EXE, "-d", "-dc", config.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(": There is no router with upnp enabled."), std::string::npos) << r.err;
}

TEST(DdnsBed, UnresolvableNameLogsAndKeepsChecking) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  NamespaceResolver resolver(bed.lan(), "");
  TempDir dir;
  auto config = dir.write("ddns.yaml", "zone: nowhere.zelto.test\ntoken: " + kToken + "\nipv4: 7.7.7.7\nupdate_url: http://127.0.0.1:9\n");
  auto r = bed.lan().exec({DDNS_LOOP_PROBE, config.string(), kRootUrl, "100", "3"}, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  size_t errors = 0;
  for (const auto& line : split_lines(r.err)) errors += line.find("ERROR could not resolve nowhere.zelto.test") != std::string::npos;
  EXPECT_EQ(errors, 3u) << r.err;
}

TEST(DdnsBed, NoRouterKeepsChecking) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  bed.stop_daemon();
  TempDir dir;
  auto config = dir.write("ddns.yaml", "zone: localhost\ntoken: t\nipv4: 7.7.7.7\n");
  auto r = bed.lan().exec({DDNS_LOOP_PROBE, config.string(), kRootUrl, "100", "2"}, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.code, 0) << r.err;
  size_t warnings = 0;
  for (const auto& line : split_lines(r.err)) warnings += line.find(": There is no router with upnp enabled.") != std::string::npos;
  EXPECT_EQ(warnings, 2u) << r.err;
}

// Found by SSDP but offering only a PPP connection: not a router for DDNS.
TEST(DdnsBed, PppOnlyRouterDoesNotCount) {
  ZELTO_REQUIRE_ROOT();
  RouterBed bed;
  bed.stop_daemon();
  FakeIgd igd(nlohmann::json{{"bind", kLan2Ip}, {"ssdp_if", kLan2Ip}, {"services", {"ppp"}}}, &bed.lan2());
  log::Capture capture;
  std::ostringstream out;
  {
    EnterNetNs in(bed.lan());
    DdnsConfig c{"localhost", kToken, "7.7.7.7", "http://127.0.0.1:9"};
    ddns_check(c, build_update_url(c), DiscoveryOptions{1000, std::nullopt}, out);
  }
  EXPECT_TRUE(out.str().empty());
  EXPECT_TRUE(capture.contains(log::Level::Warning, ": There is no router with upnp enabled.")) << capture.text();
  // It did find the device by SSDP and read its description, then asked it nothing.
  EXPECT_GE(igd.description_fetches(), 1);
  EXPECT_TRUE(igd.calls().empty());
}

}  // namespace
}  // namespace zelto
