// DDNS: configuration, the update URL, the start steps of the program, and one check against
// the fault-injecting IGD and a provider recorder on loopback.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "common/log.h"
#include "common/text.h"
#include "ddns/api_ddns.h"
#include "ddns/ddns.h"
#include "upnp/router_bed.h"

namespace zelto {
namespace {
using nlohmann::json;
using namespace zelto::testing;

// The token is a distinctive string, so the tests can search captured logs and stderr for it and
// prove it never leaks.
const std::string kToken = "s3cr3t-t0ken";

TEST(DdnsConfigTest, LoadingAndUrl) {
  TempDir dir;
  // This config has no update_url, so loading fills in the provider default. The URL is then built
  // as base + /api/update with token, zone and ipv4 in that order.
  auto c = load_ddns_config(dir.write("d.yaml", "ipv4: 9.9.9.9\nzone: casa.dynv6.net\ntoken: " + kToken + "\n"));
  EXPECT_EQ(c.update_url, "https://dynv6.com");
  EXPECT_EQ(build_update_url(c), "https://dynv6.com/api/update?token=" + kToken + "&zone=casa.dynv6.net&ipv4=9.9.9.9");
  // The base ends in a slash, and the expected URL has a single slash before api, so the trailing
  // slash is not doubled.
  c = load_ddns_config(dir.write("h.yaml", "zone: z\ntoken: t\nipv4: i\nupdate_url: http://127.0.0.1:8080/\n"));
  EXPECT_EQ(build_update_url(c), "http://127.0.0.1:8080/api/update?token=t&zone=z&ipv4=i");
  // Odd characters cannot smuggle in parameters.
  c = load_ddns_config(dir.write("o.yaml", "zone: 'a&ipv4=6.6.6.6'\ntoken: 't ok'\nipv4: i\n"));
  EXPECT_EQ(build_update_url(c), "https://dynv6.com/api/update?token=t%20ok&zone=a%26ipv4%3D6.6.6.6&ipv4=i");

  // Each pair is a config text and a fragment its DdnsConfigError message must contain. The cases
  // are a missing key, a top-level YAML list, and text that fails to parse.
  const std::pair<const char*, const char*> bad[] = {
      {"zone: z\ntoken: t\n", "lacks 'ipv4'"}, {"token: t\nipv4: i\n", "lacks 'zone'"},
      {"- zone\n", "is not a mapping"},        {"zone: [unclosed\n", "Could not read"},
  };
  // The same file name is rewritten each round. A load that returns normally is recorded as a
  // failure, and any other exception type escapes the test.
  for (const auto& [text, message] : bad) {
    try {
      load_ddns_config(dir.write("bad.yaml", text));
      ADD_FAILURE() << text;
    } catch (const DdnsConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(DdnsProgram, StartSteps) {
  TempDir dir;
  auto lacking = dir.write("lacking.yaml", "zone: z\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // expected on standard error
    std::string out;
  };
  // These cases run the real executable. The expected err is matched as a substring, while out
  // must match exactly; for example, -dc without -d gets the help hint and status 1, and an
  // unknown flag gets status 2.
  const Case cases[] = {
      {{"--version"}, 0, "", "3.0.2\n"},
      {{}, 1, "Access help by running: DDNS -h \n", ""},
      {{"-dc", "x.yaml"}, 1, "Access help by running: DDNS -h \n", ""},
      {{"-d"}, 1, "Please enter the path to the DDNS configuration file.\n", ""},
      {{"-d", "-dc"}, 1, "Please enter the path to the DDNS configuration file.\n", ""},
      {{"--DDNS", "--DDNS_conf", lacking.string()}, 1, "lacks 'token'", ""},
      {{"-d", "-dc", (dir / "missing.yaml").string()}, 1, "Could not read the DDNS configuration file", ""},
      {{"--bogus"}, 2, "unrecognized arguments", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    std::vector<std::string> argv = {ZELTO_DDNS_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The warning goes through the log as well as the plain line.
  auto r = run_process({ZELTO_DDNS_EXE, "-d"});
  EXPECT_NE(r.err.find("WARNING Please enter the path to the DDNS configuration file."), std::string::npos) << r.err;
}

struct CheckRun {
  std::string out;
  // The capture is built together with the run, so it records everything logged while the check
  // runs.
  log::Capture capture;
};

// One check with the zone "localhost" (resolved from /etc/hosts: 127.0.0.1).
void check(CheckRun& run, const FakeIgd& igd, const std::string& update_url) {
  // The zone is "localhost", which resolves to 127.0.0.1. Discovery goes straight to the fake
  // IGD's root URL instead of searching.
  DdnsConfig c{"localhost", kToken, "9.9.9.9", update_url};
  DiscoveryOptions d;
  d.root_url = igd.root_url();
  std::ostringstream out;
  ddns_check(c, build_update_url(c), d, out);
  run.out = out.str();
}

TEST(DdnsCheck, NoRequestWhenTheNameAlreadyPointsAtTheRouter) {
  // The router reports the same address the zone resolves to, so no update request is sent.
  FakeIgd igd(json{{"external_ip", "127.0.0.1"}});
  HttpFixture provider("addresses unchanged", "127.0.0.1");
  CheckRun run;
  check(run, igd, "http://127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_EQ(run.out, "Current IP: 127.0.0.1\n");
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_TRUE(run.capture.contains(log::Level::Info, "Current IP: 127.0.0.1"));
}

TEST(DdnsCheck, UpdateCarriesTokenZoneAndIpv4InOrderAndNeverLogsTheToken) {
  FakeIgd igd(json{{"external_ip", "1.2.3.4"}});
  HttpFixture provider("addresses updated", "127.0.0.1");
  CheckRun run;
  check(run, igd, "http://127.0.0.1:" + std::to_string(provider.port()));
  EXPECT_EQ(provider.requests(), std::vector<std::string>{"/api/update?token=" + kToken + "&zone=localhost&ipv4=9.9.9.9"});
  EXPECT_EQ(run.out, "Current IP: 1.2.3.4\n");
  EXPECT_TRUE(run.capture.contains(log::Level::Info, "addresses updated"));
  EXPECT_EQ(run.capture.text().find(kToken), std::string::npos);

  // Provider down: an error, still no token, and the check still reports the address.
  CheckRun down;
  // The "Current IP" line still appears, because it comes from the router query, which happens
  // before and apart from the provider request.
  check(down, igd, "http://127.0.0.1:9");
  EXPECT_TRUE(down.capture.contains(log::Level::Error, "DDNS update failed"));
  EXPECT_EQ(down.capture.text().find(kToken), std::string::npos) << down.capture.text();
  EXPECT_EQ(down.out, "Current IP: 1.2.3.4\n");
}

// A provider that refuses the update: an error, never the info line of a success, and the
// token it may echo back is blanked.
TEST(DdnsCheck, RefusedUpdateIsAFailureAndHidesTheToken) {
  FakeIgd igd(json{{"external_ip", "1.2.3.4"}});
  // 302 is expected to be logged as a failure with exactly one request, so the redirect is not
  // followed.
  for (int status : {401, 500, 302}) {
    SCOPED_TRACE(status);
    // The provider's body echoes the token, and the logged error shows *** in its place.
    HttpFixture provider("bad token " + kToken, "127.0.0.1", nullptr, status);
    CheckRun run;
    check(run, igd, "http://127.0.0.1:" + std::to_string(provider.port()));
    EXPECT_EQ(provider.requests().size(), 1u);
    EXPECT_TRUE(run.capture.contains(log::Level::Error, "DDNS update failed: HTTP " + std::to_string(status) + ": bad token ***"))
        << run.capture.text();
    EXPECT_FALSE(run.capture.contains(log::Level::Info, "bad token"));
    EXPECT_EQ(run.capture.text().find(kToken), std::string::npos) << run.capture.text();
    EXPECT_EQ(run.out, "Current IP: 1.2.3.4\n");
  }
}

// A router that drips its description does not hold the check.
TEST(DdnsCheck, DrippingRouterCountsAsNone) {
  // A dripping description gives the same result as no router: no output, only the warning.
  FakeIgd igd(json{{"drip", {{"desc", 1.0}}}});
  CheckRun run;
  check(run, igd, "http://127.0.0.1:9");
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.capture.contains(log::Level::Warning, ": There is no router with upnp enabled.")) << run.capture.text();
}

TEST(DdnsConfigTest, AliasesAreRefused) {
  TempDir dir;
  try {
    // The anchor &z and alias *z would make ipv4 copy the zone's value, and the loader rejects
    // them.
    load_ddns_config(dir.write("a.yaml", "zone: &z casa.dynv6.net\ntoken: t\nipv4: *z\n"));
    ADD_FAILURE() << "accepted";
  } catch (const DdnsConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("no se admiten anclas ni alias"), std::string::npos) << e.what();
  }
}

TEST(DdnsCheck, OnlyWanIpConnectionCounts) {
  // Neither a PPP-only service list nor an empty one is enough to count as a router.
  for (const auto& services : {json::array({"ppp"}), json::array()}) {
    FakeIgd igd(json{{"services", services}});
    CheckRun run;
    check(run, igd, "http://127.0.0.1:9");
    EXPECT_TRUE(run.out.empty());
    bool found = false;
    // The whole message is matched: a timestamp with six fractional digits, then the fixed text.
    // The ": " that other tests search for is the end of this timestamp.
    for (const auto& e : run.capture.entries())
      found |= e.level == log::Level::Warning &&
               std::regex_match(e.message, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}: There is no router with upnp enabled\.)"));
    EXPECT_TRUE(found) << run.capture.text();
  }
}

}  // namespace
}  // namespace zelto
