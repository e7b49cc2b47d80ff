// Relay mode on a real network. Three namespaces stand for the Internet's three parties:
//   relay  198.51.100.1, a wireguard-go interface whose peer is the agent's tunnel key, and
//          iptables DNAT of the reserved UDP port into the tunnel toward the agent, with SNAT
//          so that replies come back through the tunnel;
//   cgnat  the operator's NAT: masquerades home and drops every connection started outside;
//   home   the agent's machine (100.64.0.2) with its WireGuard server; the agent's code runs here;
//   phone  203.0.113.2, outside, routed to the relay.
// The agent asks for a relay, the tunnel comes up from wg-relay.conf and handshakes, the server's
// MTU line is marked, a new client points at the relay, and the phone reaches the home server
// through the relay with a ping that fills the lowered MTU. Then the watchdog repairs a tunnel the
// relay forgot and a tunnel interface deleted under the agent, and going direct restores all.
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "relay/relay_mode.h"
#include "support/bed.h"
#include "upnp/upnp.h"
#include "wireguard/keys.h"
#include "wireguard/native.h"
#include "wireguard/tunnel.h"

namespace zelto {
namespace {

using json = nlohmann::json;
using namespace zelto::testing;

const std::string RELAY_WAN = "198.51.100.1";
const std::string RELAY_ENDPOINT = RELAY_WAN + ":51820";
const std::string CLIENT_ENDPOINT = RELAY_WAN + ":40001";
const std::string AGENT_TUNNEL_IP = "10.99.0.2";
const std::string RELAY_TUNNEL_IP = "10.99.0.1";

// Every interface brought up here goes down at the end, however the test ends.
struct Downs {
  const WgQuick& wq;
  std::vector<std::pair<const NetNs*, fs::path>> items;
  void add(const NetNs& ns, const fs::path& conf) { items.emplace_back(&ns, conf); }
  ~Downs() {
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      wq.run(*it->first, "down", it->second);
      std::error_code ec;
      fs::remove(fs::path("/var/run/wireguard") / (it->second.stem().string() + ".sock"), ec);
    }
  }
};

// The backend's side: registering a key at the relay adds it as the relay's peer.
class BedApi : public RelayApi {
 public:
  BedApi(const NetNs& relay, std::string relay_if, std::string relay_public)
      : relay_(relay), relay_if_(std::move(relay_if)), relay_public_(std::move(relay_public)) {}
  json provisioning() override { return json::object(); }
  json relay_enable(const std::string& public_key) override {
    ++enables;
    registered = public_key;
    if (!relay_.exec_ok({"wg", "set", relay_if_, "peer", public_key, "allowed-ips", AGENT_TUNNEL_IP + "/32"}))
      throw std::runtime_error("el relay no acepta la clave");
    return record();
  }
  json relay_disable() override {
    relay_.exec({"wg", "set", relay_if_, "peer", registered, "remove"});
    return json::object();
  }
  json record() const {
    return {{"endpoint", RELAY_ENDPOINT},   {"public_key", relay_public_},   {"tunnel_ip", AGENT_TUNNEL_IP},
            {"tunnel_mtu", 1420},           {"tunnel_network", "10.99.0.0/16"}, {"client_mtu", 1340},
            {"client_endpoint", CLIENT_ENDPOINT}, {"name", "relay-bed"},    {"host", RELAY_WAN}};
  }
  int enables = 0;
  std::string registered;

 private:
  const NetNs& relay_;
  std::string relay_if_, relay_public_;
};

std::string link_mtu(const NetNs& ns, const std::string& interface) {
  auto words = split_ws(ns.exec({"ip", "-o", "link", "show", interface}).out);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "mtu") return words[i + 1];
  return "";
}

bool relay_knows(const NetNs& relay, const std::string& relay_if, const std::string& key) {
  return relay.exec({"wg", "show", relay_if, "peers"}).out.find(key) != std::string::npos;
}

// Remote endpoint of the server's peer with this key, as the home server sees it.
std::string peer_endpoint(const NetNs& home, const std::string& server_if, const std::string& key) {
  for (const auto& line : split_lines(home.exec({"wg", "show", server_if, "endpoints"}).out)) {
    auto f = split(line, '\t');
    if (f.size() == 2 && f[0] == key) return f[1];
  }
  return "";
}

TEST(RelayBed, PhoneReachesAHomeBehindCarrierGradeNatThroughTheRelay) {
  ZELTO_REQUIRE_ROOT();
  ScopedEnv userspace("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go");
  ScopedEnv buggy("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
  // wg-relay is one name for every namespace (wireguard-go's socket): a leftover would be someone else's.
  ASSERT_FALSE(fs::exists("/var/run/wireguard/wg-relay.sock")) << "wg-relay is in use elsewhere";

  NetNs relay("rly"), cgnat("cgn"), home("home"), phone("phone");
  add_veth(cgnat, "cg-wan", "198.51.100.2/24", relay, "rl-cg", RELAY_WAN + "/24");
  add_veth(relay, "rl-ph", "203.0.113.1/24", phone, "ph0", "203.0.113.2/24");
  add_veth(home, "h0", "100.64.0.2/24", cgnat, "cg-lan", "100.64.0.1/24");
  ASSERT_TRUE(home.exec_ok({"ip", "route", "add", "default", "via", "100.64.0.1"}));
  ASSERT_TRUE(cgnat.exec_ok({"ip", "route", "add", "default", "via", RELAY_WAN}));
  ASSERT_TRUE(phone.exec_ok({"ip", "route", "add", "default", "via", "203.0.113.1"}));
  for (const NetNs* ns : {&relay, &cgnat}) ASSERT_TRUE(ns->exec_ok({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  // The operator's NAT: out with masquerade, nothing started outside gets in.
  ASSERT_TRUE(cgnat.exec_ok({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "cg-wan", "-j", "MASQUERADE"}));
  ASSERT_TRUE(cgnat.exec_ok({"iptables", "-A", "FORWARD", "-i", "cg-wan", "-m", "conntrack", "--ctstate", "NEW", "-j", "DROP"}));

  TempDir dir;
  WgQuick wq;
  Downs downs{wq, {}};

  // The relay server: its tunnel interface, and the reserved port forwarded into the tunnel.
  const std::string relay_if = unique_name("rly");
  const std::string relay_private = wireguard::genkey();
  const fs::path relay_conf = dir / "relay" / (relay_if + ".conf");
  dir.write("relay/" + relay_if + ".conf",
            "[Interface]\nPrivateKey = " + relay_private + "\nAddress = " + RELAY_TUNNEL_IP +
                "/16\nListenPort = 51820\nMTU = 1420\n",
            0600);
  ASSERT_TRUE(wq.run(relay, "up", relay_conf).ok());
  downs.add(relay, relay_conf);
  ASSERT_TRUE(relay.exec_ok({"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "rl-ph", "-p", "udp", "--dport",
                             "40001", "-j", "DNAT", "--to-destination", AGENT_TUNNEL_IP + ":51820"}));
  ASSERT_TRUE(relay.exec_ok({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", relay_if, "-j", "MASQUERADE"}));
  BedApi api(relay, relay_if, wireguard::pubkey(relay_private));

  // The home server, with an MTU of its owner's choosing.
  const std::string server_if = unique_name("zsrv");
  YAML::Node yaml;
  yaml["data_dir"] = (dir / "data").string();
  yaml["device_id"] = "equipo-casa";
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["interface"] = server_if;
  yaml["wireguard"]["server_conf"] = (dir / "srv" / (server_if + ".conf")).string();
  yaml["wireguard"]["configs_dir"] = (dir / "clients").string();
  yaml["wireguard"]["endpoint_host"] = "198.51.100.2";
  yaml["wireguard"]["client_allowed_ips"] = "10.8.0.0/24";
  yaml["wireguard"]["dns"] = "10.8.0.1";
  Settings settings(yaml);
  dir.write("srv/" + server_if + ".conf",
            "[Interface]\nPrivateKey = " + wireguard::genkey() +
                "\nAddress = 10.8.0.1/24\nListenPort = 51820\nMTU = 1280\n",
            0600);
  auto backend = std::make_shared<wireguard::NativeBackend>(settings);

  double now = 1000;
  RelayCoordinator coord(settings, backend, &api);
  coord.set_clock([&] { return now; });
  coord.set_diagnose([](const Settings&) {
    RouterDiagnosis d;
    d.upnp_wan_ip = "100.64.0.1";
    d.classification = RouterDiagnosis::ROUTER_WAN_PRIVATE_OR_CGNAT;
    return d;
  });
  const fs::path wg_relay_conf = dir / "data" / "wg-relay.conf";
  downs.add(home, settings.server_conf());
  downs.add(home, wg_relay_conf);

  // ---- relay mode: tunnel, MTU, a client that enters through the relay ----
  std::string agent_key;
  wireguard::ClientRecord movil;
  {
    EnterNetNs in(home);
    ASSERT_NO_THROW(wireguard::tunnel::up(settings.server_conf(), server_if));
    ASSERT_EQ(link_mtu(home, server_if), "1280");

    Lines lines = coord.apply({{"mode", "direct"}, {"device_id", "equipo-casa"}, {"device_token", "tok-casa"}});
    EXPECT_EQ(lines, (Lines{"Se activa el modo relay: el router no tiene IP pública propia (CGNAT).",
                            "Túnel al relay levantado (" + RELAY_ENDPOINT + ").",
                            "MTU del servidor ajustado a 1340 para el doble encapsulado.",
                            "Los clientes entran ahora por " + CLIENT_ENDPOINT + "."}));
    ASSERT_EQ(coord.mode(), "relay");
    agent_key = coord.tunnel().public_key();
    EXPECT_EQ(api.registered, agent_key);
    EXPECT_TRUE(wireguard::tunnel::is_up("wg-relay"));
    EXPECT_EQ(link_mtu(home, "wg-relay"), "1420");
    // Brought up from its own file.
    EXPECT_NE(slurp(wg_relay_conf).find("\nEndpoint = " + RELAY_ENDPOINT + "\n"), std::string::npos);
    home.exec({"ping", "-c", "1", "-W", "1", RELAY_TUNNEL_IP});
    ASSERT_TRUE(wait_until([&] { return coord.status()["online"] == true; }, 20))
        << relay.exec({"wg", "show", relay_if}).out;

    std::string server_text = slurp(settings.server_conf());
    EXPECT_NE(server_text.find("\nMTU = 1340  # zelto-relay (antes: 1280)\n"), std::string::npos) << server_text;
    EXPECT_EQ(link_mtu(home, server_if), "1340") << "the running server took the new MTU";

    movil = backend->add_client("movil");
  }
  std::string client_text = slurp(*movil.conf_path);
  EXPECT_NE(client_text.find("\nEndpoint = " + CLIENT_ENDPOINT + "\n"), std::string::npos) << client_text;
  EXPECT_NE(client_text.find("\nMTU = 1340\n"), std::string::npos) << client_text;

  // The phone brings that very file up and pings the server with packets that fill the MTU.
  const std::string phone_if = unique_name("ph");
  const fs::path phone_conf = dir / "phone" / (phone_if + ".conf");
  dir.write("phone/" + phone_if + ".conf", client_text, 0600);
  ASSERT_TRUE(wq.run(phone, "up", phone_conf).ok());
  downs.add(phone, phone_conf);
  EXPECT_EQ(link_mtu(phone, phone_if), "1340");
  auto ping_full = [&] {
    // 1340 - 20 (IP) - 8 (ICMP), not to be fragmented.
    return phone.exec({"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "1312", "10.8.0.1"}).ok();
  };
  ASSERT_TRUE(wait_until(ping_full, 30)) << phone.exec({"wg", "show", phone_if}).out << [&] {
    auto small = phone.exec({"ping", "-c", "1", "-W", "2", "10.8.0.1"});
    auto full = phone.exec({"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "1312", "10.8.0.1"});
    return small.out + small.err + full.out + full.err + home.exec({"wg", "show", server_if}).out +
           relay.exec({"iptables", "-t", "nat", "-L", "-v", "-n"}).out + relay.exec({"wg", "show", relay_if}).out;
  }();
  EXPECT_TRUE(ping_full());
  // The server saw the phone arrive from the relay's end of the tunnel, not from outside.
  EXPECT_TRUE(starts_with(peer_endpoint(home, server_if, movil.public_key), RELAY_TUNNEL_IP + ":"))
      << peer_endpoint(home, server_if, movil.public_key);
  // Home itself is out of reach from outside: no route leads past the operator's NAT.
  EXPECT_FALSE(phone.exec({"ping", "-c", "1", "-W", "1", "100.64.0.2"}).ok());
  wq.run(phone, "down", phone_conf);

  // ---- the relay forgets the key; the agent's tunnel restarts (as after a reboot) ----
  // Beside the coordinator with an API, the long-running agent's: adopted from disk, no API.
  RelayCoordinator agent(settings, backend, nullptr, {}, []() -> std::optional<ApplyResult> { return std::nullopt; });
  ASSERT_EQ(agent.adopt(), "relay");
  ASSERT_TRUE(relay.exec_ok({"wg", "set", relay_if, "peer", agent_key, "remove"}));
  {
    EnterNetNs in(home);
    wireguard::tunnel::restart(wg_relay_conf, "wg-relay");
    home.exec({"ping", "-c", "1", "-W", "1", RELAY_TUNNEL_IP});
    EXPECT_FALSE(coord.status()["online"]) << "up, silent";

    now += 10;  // within the grace time: no repair yet
    EXPECT_FALSE(coord._tunel_mudo());
    EXPECT_TRUE(agent._tunel_mudo()) << "an adopted tunnel gets no grace";
    EXPECT_EQ(coord.watchdog(), Lines{});
    EXPECT_FALSE(relay_knows(relay, relay_if, agent_key));

    now += 21;
    log::Capture logs;
    EXPECT_EQ(coord.watchdog(),
              (Lines{"Túnel al relay ya estaba levantado.", "Los clientes entran ahora por " + CLIENT_ENDPOINT + "."}));
    EXPECT_TRUE(logs.contains(log::Level::Warning, "lleva 30 s sin saludo"));
    EXPECT_TRUE(relay_knows(relay, relay_if, agent_key)) << "registered again";
    ASSERT_TRUE(wait_until(
        [&] {
          home.exec({"ping", "-c", "1", "-W", "1", RELAY_TUNNEL_IP});
          return coord.status()["online"] == true;
        },
        40));
  }

  // ---- the interface deleted under the long-running agent ----
  {
    EnterNetNs in(home);
    EXPECT_FALSE(agent._tunel_mudo()) << "online";
    EXPECT_EQ(agent.status()["mode"], "relay");

    ASSERT_TRUE(home.exec_ok({"ip", "link", "del", "wg-relay"}));
    ASSERT_TRUE(wait_until([&] { return !wireguard::tunnel::is_up("wg-relay"); }, 10));
    log::Capture logs;
    {
      RelayService service(agent, 3600);
      service.start();  // started inside home: its thread is too
      ASSERT_TRUE(wait_until([&] { return logs.contains(log::Level::Info, "[relay] Túnel al relay levantado de nuevo."); },
                             30))
          << logs.text();
      service.stop();
    }
    EXPECT_TRUE(wireguard::tunnel::is_up("wg-relay"));
    ASSERT_TRUE(wait_until(
        [&] {
          home.exec({"ping", "-c", "1", "-W", "1", RELAY_TUNNEL_IP});
          return agent.status()["online"] == true;
        },
        40));
  }

  // ---- back to direct: the hand-written MTU returns and new clients point home ----
  {
    EnterNetNs in(home);
    EXPECT_EQ(coord.release_relay(),
              (Lines{"Puerto liberado en el relay.", "Túnel al relay detenido.", "MTU del servidor restaurado.",
                     "Los clientes vuelven a conectar directamente a tu conexión."}));
    EXPECT_EQ(coord.mode(), "direct");
    EXPECT_FALSE(wireguard::tunnel::is_up("wg-relay"));
    EXPECT_FALSE(relay_knows(relay, relay_if, agent_key));
    EXPECT_FALSE(fs::exists(wg_relay_conf)) << "a restarted agent must not resume the relay";
    EXPECT_EQ(agent.adopt(), "direct");
    std::string server_text = slurp(settings.server_conf());
    EXPECT_NE(server_text.find("\nMTU = 1280\n"), std::string::npos) << server_text;
    EXPECT_EQ(server_text.find("zelto-relay"), std::string::npos) << server_text;
    EXPECT_EQ(link_mtu(home, server_if), "1280");
    auto casa = backend->add_client("casa");
    std::string text = slurp(*casa.conf_path);
    EXPECT_NE(text.find("\nEndpoint = 198.51.100.2:51820\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("MTU"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zelto
