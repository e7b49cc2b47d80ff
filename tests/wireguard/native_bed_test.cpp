// The native backend against real WireGuard: a server and a client in two network namespaces
// joined by a veth pair, both brought up by wg-quick (wireguard-go) from the files the agent wrote.
#include <gtest/gtest.h>

#include <ctime>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/text.h"
#include "native_fixture.h"
#include "support/bed.h"
#include "wireguard/keys.h"
#include "wireguard/native.h"
#include "wireguard/servidor_linux.h"

namespace zelto::wireguard {
namespace {

using zelto::testing::add_veth;
using zelto::testing::EnterNetNs;
using zelto::testing::NetNs;
using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;
using zelto::testing::unique_name;
using zelto::testing::wait_until;
using zelto::testing::WgQuick;
using json = nlohmann::ordered_json;

// Takes an interface down when the test ends, however it ends.
struct UpGuard {
  const WgQuick& wq;
  const NetNs& ns;
  fs::path conf;
  // Set only by a successful bring_up. bring_down then runs wg-quick down only for an interface
  // this guard raised, and the destructor does nothing after an explicit bring_down.
  bool up = false;
  bool bring_up() {
    auto r = wq.run(ns, "up", conf);
    up = r.ok();
    if (!up) ADD_FAILURE() << "wg-quick up " << conf << ": " << r.err << r.out;
    return up;
  }
  void bring_down() {
    if (up) wq.run(ns, "down", conf);
    up = false;
  }
  ~UpGuard() { bring_down(); }
};

std::string dump_of(const NetNs& ns, const std::string& interface) {
  return ns.exec({"wg", "show", interface, "dump"}).out;
}

// Scans `wg show <if> dump`: the first line describes the interface and is skipped, and each later
// line is a tab-separated peer row whose fifth field is the latest handshake. Returns -1 when the
// key is not listed, and 0 when it is listed with no handshake or with a field that does not
// parse.
std::int64_t live_handshake(const NetNs& ns, const std::string& interface, const std::string& public_key) {
  auto lines = split_lines(dump_of(ns, interface));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    if (f.size() >= 8 && f[0] == public_key) return parse_int(f[4]).value_or(0);
  }
  return -1;
}

// Takes one client through its life: server file created, interface up, client added without a
// restart, real handshake, status rows and registry, restart, removal, and a client file rekeyed
// behind the backend's back. Backend calls are made inside EnterNetNs scopes over the server
// namespace.
TEST(NativeBed, ClientLifeOnARealServer) {
  ZELTO_REQUIRE_ROOT();
  NetNs srv("wgsrv"), cli("wgcli");
  add_veth(srv, "vs0", "192.0.2.1/24", cli, "vc0", "192.0.2.2/24");

  TempDir dir;
  const std::string server_if = unique_name("wgs");
  const std::string client = unique_name("mov");
  YAML::Node yaml;
  yaml["data_dir"] = (dir / "data").string();
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["interface"] = server_if;
  yaml["wireguard"]["server_conf"] = (dir / "srv" / (server_if + ".conf")).string();
  yaml["wireguard"]["configs_dir"] = (dir / "clients").string();
  yaml["wireguard"]["endpoint_host"] = "192.0.2.1";
  yaml["wireguard"]["client_allowed_ips"] = "10.8.0.0/24";
  yaml["wireguard"]["dns"] = "192.0.2.53";
  Settings settings(yaml);

  auto lines = crear_servidor_si_falta(settings, 51820);
  ASSERT_EQ(lines.size(), 1u);
  WgQuick wq;
  UpGuard server{wq, srv, settings.server_conf()};
  ASSERT_TRUE(server.bring_up());
  // PostUp really ran inside the server's namespace.
  EXPECT_NE(srv.exec({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out.find("-s 10.8.0.0/24 ! -d 10.8.0.0/24 -j MASQUERADE"),
            std::string::npos);

  NativeBackend backend(settings);
  ClientRecord rec;
  {
    EnterNetNs in(srv);
    ASSERT_TRUE(backend.is_running());
    log::Capture logs;
    rec = backend.add_client(client);
    EXPECT_FALSE(logs.contains(log::Level::Warning, "")) << logs.text();
  }
  // 0 means the peer is listed on the running interface but has not handshaken yet, so add_client
  // put it in live. -1 would mean it is absent.
  EXPECT_EQ(live_handshake(srv, server_if, rec.public_key), 0) << "peer live without a restart";

  UpGuard client_up{wq, cli, *rec.conf_path};
  ASSERT_TRUE(client_up.bring_up());
  // A datagram through the tunnel (the keepalive alone would also start the handshake).
  cli.exec({"bash", "-c", "echo hola > /dev/udp/10.8.0.1/9"});
  // Polls until the handshake time turns positive, with 20 as wait_until's limit, and prints the
  // server dump on failure.
  ASSERT_TRUE(wait_until([&] { return live_handshake(srv, server_if, rec.public_key) > 0; }, 20))
      << dump_of(srv, server_if);

  std::string seen;
  std::int64_t handshake = 0;
  {
    EnterNetNs in(srv);
    auto rows = backend.connected_clients().rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, client);
    EXPECT_TRUE(rows[0].connected);
    EXPECT_EQ(rows[0].virtual_ip, "10.8.0.2");
    EXPECT_TRUE(starts_with(rows[0].remote_ip, "192.0.2.2:")) << rows[0].remote_ip;
    EXPECT_NE(rows[0].bytes_received, "0B");
    EXPECT_NE(rows[0].last_seen, "never");
    seen = rows[0].last_seen;
    handshake = rows[0].last_handshake;
  }
  auto registry = json::parse(slurp(backend.registry_path()));
  // The registry must hold the same last_handshake that the status read returned, so
  // connected_clients is expected to store what it saw.
  EXPECT_EQ(registry[client]["last_handshake"], handshake);

  // Restart with the client gone quiet: wg forgets, the registry remembers.
  client_up.bring_down();
  server.bring_down();
  ASSERT_TRUE(server.bring_up());
  {
    EnterNetNs in(srv);
    auto rows = backend.connected_clients().rows;
    ASSERT_EQ(rows.size(), 1u);
    // After the restart wg reports no handshake, so the row shows 0 and not connected. last_seen
    // and the address still match what was read before, taken from the registry.
    EXPECT_EQ(rows[0].last_handshake, 0);
    EXPECT_FALSE(rows[0].connected);
    EXPECT_EQ(rows[0].last_seen, seen);
    EXPECT_EQ(rows[0].virtual_ip, "10.8.0.2");

    EXPECT_TRUE(backend.remove_client(client));
    EXPECT_FALSE(backend.peer_en_marcha(rec.public_key));
  }
  // -1 rather than 0: the peer is gone from the interface, not just idle.
  EXPECT_EQ(live_handshake(srv, server_if, rec.public_key), -1) << dump_of(srv, server_if);
  EXPECT_FALSE(fs::exists(*rec.conf_path));

  // A client whose file was made again with another key no longer pairs with its peer.
  {
    EnterNetNs in(srv);
    backend.add_client("rekeyed");
    EXPECT_TRUE(backend.conf_hace_pareja("rekeyed"));
    fs::path f = backend.client_conf_path("rekeyed");
    std::string text = slurp(f);
    // Swapping in a fresh private key changes the client's public key, so conf_hace_pareja must
    // find that the file no longer matches its server peer.
    std::string old_key = *parse(text).get("PrivateKey");
    write_file_atomic(f, replace_all(text, old_key, genkey()), kSecretMode);
    EXPECT_FALSE(backend.conf_hace_pareja("rekeyed"));
  }
  server.bring_down();
  EXPECT_EQ(srv.exec({"iptables", "-t", "nat", "-S", "POSTROUTING"}).out.find("MASQUERADE"), std::string::npos)
      << "PostDown removed the rule";
}

// `wg set` is made to answer success without acting. add_client and remove_client must notice that
// the peer is missing or still present, log a warning, and push the whole file with syncconf,
// while leaving the other peer in place.
TEST(NativeBed, SyncconfFallbackWhenWgSetDropsThePeer) {
  ZELTO_REQUIRE_ROOT();
  NetNs srv("wgsync");
  TempDir dir;
  const std::string server_if = unique_name("wgy");
  const fs::path server_conf = dir / "srv" / (server_if + ".conf");
  dir.write("srv/" + server_if + ".conf",
            "[Interface]\nPrivateKey = " + genkey() + "\nAddress = 10.8.0.1/24\nListenPort = 51821\n", 0600);
  YAML::Node yaml;
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["interface"] = server_if;
  yaml["wireguard"]["server_conf"] = server_conf.string();
  yaml["wireguard"]["configs_dir"] = (dir / "clients").string();
  yaml["wireguard"]["endpoint_host"] = "192.0.2.1";
  WgQuick wq;
  UpGuard server{wq, srv, server_conf};
  ASSERT_TRUE(server.bring_up());

  NativeBackend backend{Settings(yaml)};
  EnterNetNs in(srv);
  auto first = backend.add_client("primero");
  ASSERT_TRUE(backend.peer_en_marcha(first.public_key));

  // From here `wg set` answers success and does nothing, as it has been seen to do.
  StandInTools tools;
  // Only `set` is short-circuited. Every other subcommand, syncconf and show included, goes on to
  // /usr/bin/wg, so the interface state read back is real.
  tools.add("wg", "if [ \"$1\" = set ]; then exit 0; fi\nexec /usr/bin/wg \"$@\"");
  log::Capture logs;
  auto second = backend.add_client("segundo");
  EXPECT_TRUE(logs.contains(log::Level::Warning, "el peer no entro con 'wg set': se vuelca el .conf entero"));
  EXPECT_FALSE(logs.contains(log::Level::Error, ""));
  EXPECT_TRUE(backend.peer_en_marcha(second.public_key));
  EXPECT_TRUE(backend.peer_en_marcha(first.public_key)) << "the other peer stays";
  std::size_t syncs = 0;
  // Counts syncconf among the recorded wg calls before the removal. Exactly one means the add fell
  // back once and did not repeat it.
  for (const auto& c : tools.calls("wg")) syncs += (!c.empty() && c[0] == "syncconf");
  EXPECT_EQ(syncs, 1u);

  // Removal falls back the same way.
  EXPECT_TRUE(backend.remove_client("primero"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "el peer no se fue con 'wg set': se vuelca el .conf"));
  EXPECT_FALSE(backend.peer_en_marcha(first.public_key));
  EXPECT_TRUE(backend.peer_en_marcha(second.public_key));
  // The preshared key went in through syncconf as well.
  auto lines = split_lines(run_process({"/usr/bin/wg", "show", server_if, "preshared-keys"}).out);
  ASSERT_EQ(lines.size() >= 1, true);
  EXPECT_NE(lines[0].find(second.public_key), std::string::npos);
  EXPECT_EQ(lines[0].find("(none)"), std::string::npos);
}

}  // namespace
}  // namespace zelto::wireguard
