// The server file that headless setup writes, brought up for real: wg-quick with wireguard-go in
// a namespace (PostUp/PostDown and iptables really run), a client in a second namespace, then
// the questions and the restart of tunnel control against the live interfaces.
#include <fstream>

#include "common/text.h"
#include "support/bed.h"
#include "wireguard/keys.h"
#include "wireguard/servidor_linux.h"
#include "wireguard/tunnel.h"

namespace zelto::wireguard {
namespace {

using namespace zelto::testing;

int masquerade_rules(const NetNs& ns) {
  auto r = ns.exec({"iptables", "-t", "nat", "-S", "POSTROUTING"});
  int n = 0;
  for (const auto& line : split_lines(r.out))
    if (line.find("-s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE") != std::string::npos) ++n;
  return n;
}

int forward_rules(const NetNs& ns, const std::string& iface) {
  auto r = ns.exec({"iptables", "-S", "FORWARD"});
  int n = 0;
  for (const auto& line : split_lines(r.out))
    if (line == "-A FORWARD -i " + iface + " -j ACCEPT" || line == "-A FORWARD -o " + iface + " -j ACCEPT") ++n;
  return n;
}

// Takes both tunnels down (so that PostDown runs and wireguard-go leaves) even when the test fails.
struct TunnelsDown {
  std::vector<std::pair<const NetNs*, fs::path>> tunnels;
  ~TunnelsDown() {
    for (auto& [ns, conf] : tunnels) {
      ns->exec({"wg-quick", "down", conf.string()});
      std::error_code ec;
      fs::remove(fs::path("/var/run/wireguard") / (conf.stem().string() + ".sock"), ec);
    }
  }
};

TEST(TunnelBed, HeadlessServerUpHandshakeRestartDown) {
  ZELTO_REQUIRE_ROOT();
  ScopedEnv userspace("WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go");
  ScopedEnv buggy("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1");
  NetNs server("wgsrv"), client("wgcli");
  add_veth(server, "veth-s", "192.0.2.1/24", client, "veth-c", "192.0.2.2/24");
  TempDir tmp;
  const std::string srv = unique_name("zs"), cli = unique_name("zc");
  const fs::path server_conf = tmp / (srv + ".conf"), client_conf = tmp / (cli + ".conf");

  // The server file exactly as setup creates it, plus one peer.
  YAML::Node data;
  data["data_dir"] = (tmp / "data").string();
  data["wireguard"]["backend"] = "native";
  data["wireguard"]["interface"] = srv;
  data["wireguard"]["server_conf"] = server_conf.string();
  auto lines = crear_servidor_si_falta(Settings(data), 51820);
  ASSERT_EQ(lines.size(), 1u);
  std::string server_text = slurp(server_conf);
  const std::string server_key = trim(split_lines(server_text)[1].substr(13));
  const std::string client_key = genkey();
  {
    std::ofstream f(server_conf, std::ios::app);
    f << "\n[Peer]\nPublicKey = " << pubkey(client_key) << "\nAllowedIPs = 10.8.0.2/32\n";
  }
  tmp.write(cli + ".conf",
            "[Interface]\nPrivateKey = " + client_key + "\nAddress = 10.8.0.2/32\nListenPort = 51821\n\n[Peer]\nPublicKey = " +
                pubkey(server_key) + "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.8.0.0/24\nPersistentKeepalive = 1\n",
            0600);
  TunnelsDown guard{{{&server, server_conf}, {&client, client_conf}}};

  {
    EnterNetNs in(server);
    EXPECT_FALSE(tunnel::is_up(srv));
    ASSERT_NO_THROW(tunnel::up(server_conf, srv));
    EXPECT_TRUE(tunnel::is_up(srv));
    EXPECT_NO_THROW(tunnel::up(server_conf, srv));  // already up: nothing happens
    tunnel::HandshakeInfo none = tunnel::handshake(srv);
    EXPECT_TRUE(none.details);
    EXPECT_EQ(none.last_handshake, 0);
    EXPECT_FALSE(none.online);
  }
  // PostUp ran inside the namespace.
  EXPECT_EQ(masquerade_rules(server), 1);
  EXPECT_EQ(forward_rules(server, srv), 2);
  EXPECT_EQ(trim(server.exec({"cat", "/proc/sys/net/ipv4/ip_forward"}).out), "1");

  {
    EnterNetNs in(client);
    ASSERT_NO_THROW(tunnel::up(client_conf, cli));
  }
  auto online = [&] {
    EnterNetNs in(server);
    return tunnel::handshake(srv).online;
  };
  ASSERT_TRUE(wait_until(online, 15));
  {
    EnterNetNs in(server);
    tunnel::HandshakeInfo h = tunnel::handshake(srv);
    EXPECT_EQ(h.endpoint, "192.0.2.2:51821");
    EXPECT_GT(h.rx, 0);
    EXPECT_GT(h.tx, 0);
    EXPECT_LE(std::time(nullptr) - h.last_handshake, 15);

    // Restart: PostDown then PostUp, so the rules are not doubled; the peer starts afresh.
    ASSERT_NO_THROW(tunnel::restart(server_conf, srv));
    EXPECT_TRUE(tunnel::is_up(srv));
  }
  EXPECT_EQ(masquerade_rules(server), 1);
  EXPECT_EQ(forward_rules(server, srv), 2);
  {
    EnterNetNs in(client);
    ASSERT_NO_THROW(tunnel::restart(client_conf, cli));
  }
  EXPECT_TRUE(wait_until(online, 15));

  {
    EnterNetNs in(server);
    tunnel::down(srv, server_conf);
    EXPECT_FALSE(tunnel::is_up(srv));
    EXPECT_FALSE(tunnel::handshake(srv).details);
    EXPECT_NO_THROW(tunnel::down(srv, server_conf));  // already down
    EXPECT_NO_THROW(tunnel::down(srv));
  }
  EXPECT_EQ(masquerade_rules(server), 0);
  EXPECT_EQ(forward_rules(server, srv), 0);
  {
    EnterNetNs in(client);
    tunnel::down(cli, client_conf);
    EXPECT_FALSE(tunnel::is_up(cli));
  }
}

}  // namespace
}  // namespace zelto::wireguard
