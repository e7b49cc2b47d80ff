// `zelto status --quick` uses no network at all when estado.json lacks the public address: no
// request to the echo services and not even a name lookup. Run in a namespace of its own whose
// resolver is a recorder on its loopback.
#include <gtest/gtest.h>

#include "common/process.h"
#include "machine_fixture.h"
#include "upnp/router_bed.h"

namespace zelto::testing {
namespace {

TEST(QuickStatusBed, TouchesNoNetwork) {
  ZELTO_REQUIRE_ROOT();
  NetNs ns("zq");
  // `ip netns exec` puts these over /etc/resolv.conf and /etc/hosts for the command it runs.
  const fs::path etc = fs::path("/etc/netns") / ns.name();
  fs::create_directories(etc);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { std::error_code ec; fs::remove_all(p, ec); }
  } cleanup{etc};
  { std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"; }
  { std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n"; }

  TempDir dir;
  BackgroundProcess dns({"/usr/bin/python3", std::string(ZELTO_SOURCE_DIR) + "/tests/cli/dns_recorder.py", (dir / "queries").string()},
                        &ns);
  ASSERT_TRUE(wait_until([&] { return dns.log().find("ready") != std::string::npos; }, 10)) << dns.log();
  HttpFixture echo("203.0.113.7", "127.0.0.1", &ns);

  Machine m;
  m.yaml()["wireguard"]["interface"] = unique_name("zq");
  m.yaml()["network"]["probe_host"] = "probe.zelto.test";  // a name: finding the local address would look it up
  m.yaml()["network"]["public_ip_services"] = YAML::Node(YAML::NodeType::Sequence);
  m.yaml()["network"]["public_ip_services"].push_back("http://127.0.0.1:" + std::to_string(echo.port()) + "/");
  m.save_config();
  m.link();
  m.estado({{"status_connected", true}, {"commands_connected", true}, {"link", {{"label", "eth0"}}}}, double(std::time(nullptr)));
  auto queries = [&] { return fs::exists(dir / "queries") ? split_lines(slurp(dir / "queries")).size() : 0u; };

  auto status = [&](bool quick) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns.name(), ZELTO_AGENT_EXE, "zelto", "--config", m.config().string(), "status"};
    if (quick) argv.push_back("--quick");
    return run_process(argv, {.timeout = std::chrono::seconds(60), .env = {{"LANG", "C"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}}});
  };
  RunResult quick = status(true);
  EXPECT_EQ(quick.code, 2) << quick.out << quick.err;
  EXPECT_NE(quick.out.find("  IP publica     -  |  local -\n"), std::string::npos) << quick.out;
  EXPECT_TRUE(echo.requests().empty());
  EXPECT_EQ(queries(), 0u);

  // The same report without --quick does reach both recorders: they would have seen it.
  RunResult full = status(false);
  EXPECT_NE(full.out.find("  IP publica     203.0.113.7  |  local -\n"), std::string::npos) << full.out;
  EXPECT_FALSE(echo.requests().empty());
  EXPECT_GT(queries(), 0u);
}

}  // namespace
}  // namespace zelto::testing
