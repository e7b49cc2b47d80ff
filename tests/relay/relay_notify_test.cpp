// The relay inside the running agent: a relay order from the backend switches `notify` to the
// relay (and its saved state says so), and a restarted `notify` keeps the tunnel it finds on
// disk. Stand-in WireGuard tools, the stand-in backend, the built program.
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/text.h"
#include "network/echo_fixture.h"
#include "relay_fixture.h"
#include "support/standin_backend.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using json = nlohmann::json;
using relay_testing::FakeWg;
using relay_testing::relay_record;

struct RelayInNotify : ::testing::Test {
  FakeWg wg;
  TempDir dir;
  StandinBackend backend;
  fs::path data = dir / "data";
  fs::path config;
  ScopedEnv no_token{"ZELTO_TOKEN", std::nullopt};
  ScopedEnv no_email{"ZELTO_EMAIL", std::nullopt};

  void SetUp() override {
    fs::create_directories(data);
    dir.write("data/agent.yaml", "device_token: d\nemail: e@example.org\nws_token: w\n", 0600);
    dir.write("srv/wgrel0.conf", "[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51820\nPrivateKey = " +
                                     trim(run_process({"wg", "genkey"}).out) + "\nMTU = 1420\n",
              0600);
    std::string closed = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
    YAML::Node d(YAML::NodeType::Map);
    d["data_dir"] = data.string();
    d["device_id"] = "dev-relay";
    d["network"]["probe_host"] = "127.0.0.1";
    d["network"]["probe_port"] = backend.port();
    d["network"]["public_ip_services"].push_back(closed);
    d["upnp"]["root_url"] = closed;
    d["wireguard"]["backend"] = "native";
    d["wireguard"]["interface"] = "wgrel0";
    d["wireguard"]["server_conf"] = (dir / "srv" / "wgrel0.conf").string();
    d["wireguard"]["configs_dir"] = (dir / "clients").string();
    d["wireguard"]["endpoint_host"] = "203.0.113.5";
    YAML::Emitter out;
    out << d;
    config = dir.write("config.yaml", out.c_str());
  }

  // Runs `notify` for `seconds` (then SIGTERM, which ends it quietly).
  RunResult run(double seconds) {
    return run_process({"timeout", "--foreground", "--preserve-status", "-s", "TERM", std::to_string(seconds),
                        ZELTO_AGENT_EXE, "notify", "--config", config.string(), "--backend-url", backend.url()});
  }
  json saved_relay() const { return json::parse(read_file(data / "estado.json")).at("relay"); }
};

TEST_F(RelayInNotify, OrderSwitchesToTheRelayAndARestartKeepsIt) {
  // Queued now, the order reaches the command channel as soon as it connects; the second status
  // message (20 s later) is saved after the switch.
  backend.send_order({{"mode", "relay"}, {"action", "reconfigure"}, {"relay", relay_record("198.51.100.1:40007")}});
  auto r = run(24);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("[ordenes] el backend pide reconfigurar el relay (reconfigure)"), std::string::npos) << r.err;
  EXPECT_TRUE(wg.is_up("wg-relay"));
  EXPECT_TRUE(fs::exists(data / "wg-relay.conf"));
  json relay = saved_relay();
  EXPECT_EQ(relay["mode"], "relay") << relay.dump();
  EXPECT_EQ(relay["client_endpoint"], "198.51.100.1:40007");
  EXPECT_EQ(relay["relay_name"], "relay-mad-1");
  EXPECT_EQ(relay["up"], true);
  EXPECT_EQ(relay["configured"], true);
  EXPECT_EQ(r.err.find("Este equipo sirve a traves de un relay"), std::string::npos) << "nothing to adopt yet";

  // A restart finds the tunnel on disk: it says so, keeps the tunnel (nothing brought down) and
  // its first saved state is already in relay mode.
  fs::remove(data / "estado.json");
  std::size_t quick_calls = wg.quick_calls().size();
  r = run(4);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("INFO Este equipo sirve a traves de un relay; se mantiene el tunel."), std::string::npos) << r.err;
  EXPECT_EQ(wg.quick_calls().size(), quick_calls) << "the running tunnel was left alone";
  EXPECT_TRUE(wg.is_up("wg-relay"));
  ASSERT_TRUE(fs::exists(data / "estado.json")) << r.err;
  EXPECT_EQ(saved_relay()["mode"], "relay");
}

}  // namespace
}  // namespace zelto
