// The whole road of setup on a fresh machine: a network namespace stands for the machine, with
// its own ufw (a private copy of /etc/ufw mounted for each command), the stand-in backend on its
// loopback (server.py with rest.py), a real WireGuard server (wg-quick with wireguard-go) and a second namespace for the
// VPN clients, which connect with the files that setup uploaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/yaml_safe.h"
#include "rest_fixture.h"
#include "support/bed.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using nlohmann::json;

// Exported inside the namespace shell so that commands resolve to the system tools whatever PATH
// the test runner has.
const char* const SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An interface brought up for the test and taken down however the test ends.
class Up {
 public:
  // Brings the interface up at once and records whether that worked. The destructor then runs
  // "down" only for an interface that really came up.
  Up(const WgQuick& wq, const NetNs& ns, fs::path conf) : wq_(wq), ns_(ns), conf_(std::move(conf)) {
    RunResult r = wq_.run(ns_, "up", conf_);
    up_ = r.ok();
    if (!up_) ADD_FAILURE() << "wg-quick up " << conf_ << ": " << r.err << r.out;
  }
  ~Up() {
    if (up_) wq_.run(ns_, "down", conf_);
  }
  bool ok() const { return up_; }

 private:
  const WgQuick& wq_;
  const NetNs& ns_;
  fs::path conf_;
  bool up_ = false;
};

// Reads "wg show <if> dump". The first line describes the interface and each later line is a
// tab-separated peer, with the public key in field 0 and the latest handshake time in field 4. It
// returns 0 for a peer that has never shaken hands and -1 when the key is absent.
std::int64_t handshake_of(const NetNs& ns, const std::string& interface, const std::string& public_key) {
  auto lines = split_lines(ns.exec({"wg", "show", interface, "dump"}).out);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    // The size check skips any line too short to be a peer line.
    if (f.size() >= 8 && f[0] == public_key) return parse_int(f[4]).value_or(0);
  }
  return -1;
}

class SetupBed : public ::testing::Test {
 protected:
  // Skips unless root with ufw and wireguard-go present. It then makes the machine's namespace,
  // copies /etc/ufw privately, starts the backend inside the namespace and picks an unused
  // interface name.
  void SetUp() override {
    ZELTO_REQUIRE_ROOT();
    if (find_on_path("ufw", {"/usr/sbin"}).empty()) GTEST_SKIP() << "ufw is not installed";
    if (find_on_path("wireguard-go").empty()) GTEST_SKIP() << "wireguard-go is not installed";
    srv.emplace("zsrv");
    ASSERT_TRUE(run_process({"cp", "-a", "/etc/ufw", (dir / "ufw").string()}).ok());
    // Overwriting ufw.conf makes the copy start disabled whatever the host's own firewall state
    // is.
    dir.write("ufw/ufw.conf", "ENABLED=no\nLOGLEVEL=low\n");
    rest.emplace(*srv);
    iface = unique_name("zsw");
  }

  // Runs argv in the machine's namespace with its private /etc/ufw in place.
  RunResult on_machine(const std::vector<std::string>& argv, const std::string& input = "") const {
    // $0 is the private ufw directory and $1 the PATH. "shift" drops $1 so that "$@" becomes argv,
    // and each command sees the copy bind-mounted over /etc/ufw.
    std::string cmd = "mount --bind \"$0\" /etc/ufw && export PATH=\"$1\" && shift && exec \"$@\"";
    std::vector<std::string> full = {"sh", "-c", cmd, (dir / "ufw").string(), SYSTEM_PATH};
    full.insert(full.end(), argv.begin(), argv.end());
    RunOptions o;
    o.input = input;
    // Setup can create keys, probe the network and bring tunnels up, so one command may take up to
    // 180 seconds.
    o.timeout = std::chrono::seconds(180);
    // What the relay tunnel's wg-quick needs on a kernel without WireGuard.
    o.env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"}, {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
    return srv->exec(full, o);
  }
  RunResult setup(const std::vector<std::string>& extra = {}) const {
    // The password reaches setup through stdin, followed by a newline, because of
    // --password-stdin.
    std::vector<std::string> argv = {ZELTO_AGENT_EXE, "zelto-setup", "-e",      "ana@example.com", "--password-stdin",
                                     "--backend-url", rest->url(),   "--config", config().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return on_machine(argv, "secreto\n");
  }

  fs::path etc() const { return dir / "etc"; }
  fs::path agent() const { return etc() / "agent.yaml"; }
  fs::path ports() const { return etc() / "UPNP_conf.yaml"; }
  fs::path server() const { return dir / "wireguard" / (iface + ".conf"); }
  fs::path config() const { return dir / "config.yaml"; }
  void write_config(const std::string& more = "") const {
    // endpoint_host matches the server side of the veth pair that the first test adds. probe_port
    // points at the REST server so the reachability probe stays on loopback.
    dir.write("config.yaml", "data_dir: " + etc().string() + "\nupnp_conf: " + ports().string() +
                                 "\nwireguard:\n  backend: native\n  interface: " + iface + "\n  server_conf: " +
                                 server().string() + "\n  configs_dir: " + (etc() / "clients").string() +
                                 "\n  endpoint_host: 192.0.2.1\n  client_allowed_ips: 10.8.0.0/24\n"
                                 "network:\n  probe_host: 127.0.0.1\n  probe_port: " +
                                 std::to_string(rest->port()) + "\n" + more);
  }
  std::vector<json> requests_to(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : rest->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  TempDir dir;
  std::optional<NetNs> srv;
  std::optional<RestBackend> rest;
  std::string iface;
};

TEST_F(SetupBed, FreshMachineBecomesTheAccountsServerWithItsClients) {
  NetNs cli("zcli");
  // The veth pair links the two namespaces so that clients can reach the server's endpoint.
  add_veth(*srv, unique_name("zvs"), "192.0.2.1/24", cli, unique_name("zvc"), "192.0.2.2/24");
  write_config();
  // ufw is enabled first so that setup has an active firewall in which to open the VPN port.
  RunResult enable = on_machine({"ufw", "--force", "enable"});
  ASSERT_TRUE(enable.ok()) << enable.err << enable.out;
  const std::vector<std::string> names = {"movil", "tablet", "portatil"};
  // The account lists three clients, and its plan has no relay.
  rest->scenario({{"clients", names}, {"plan", {{"relay", false}, {"name", "basico"}}}});

  RunResult first = setup({"--yes"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  // On the first run the server is created and the clients rebuilt, but nothing is uploaded
  // because the server is not running yet.
  EXPECT_EQ(split_lines(first.out),
            (std::vector<std::string>{
                "Sesion iniciada como ana@example.com.",
                "Servidor WireGuard creado en " + server().string() + " (red 10.8.0.0/24, puerto 51820/udp).",
                "Servidor 'Casa' todavia no esta en marcha en ningun equipo.",
                "Credenciales del agente guardadas en " + agent().string(),
                "Puertos UPnP guardados en " + ports().string(),
                "",
                "Comprobando si tu conexion admite conexiones entrantes...",
                "Puerto 51820/udp abierto en el cortafuegos (ufw).",
                "Tu conexion admite conexiones directas: no hace falta relay.",
                "Cliente 'movil' rehecho con claves nuevas.",
                "Cliente 'tablet' rehecho con claves nuevas.",
                "Cliente 'portatil' rehecho con claves nuevas.",
                "El servidor esta parado: las configuraciones se entregaran cuando arranque.",
                "",
                "Listo. Arranca el servidor, y que lo haga tambien al encender:",
                "  sudo zelto enable",
            }));

  // Registered with the new server's public key and port.
  auto reg = requests_to("/api/zelto/device/register/");
  ASSERT_EQ(reg.size(), 1u);
  // The public key derived from the written server's private key must equal the key sent at
  // registration.
  std::string server_private = *wireguard::parse(slurp(server())).get("PrivateKey");
  EXPECT_EQ(reg[0]["json"]["server_public_key"], wireguard::pubkey(server_private));
  EXPECT_EQ(reg[0]["json"]["listen_port"], 51820);
  EXPECT_EQ(slurp(agent()),
            "device_token: \"devtok-1\"\nemail: \"ana@example.com\"\nws_token: \"wstok-1\"\nvpn_name: \"Casa\"\n"
            "vpn_port: 51820\nrelay_endpoint: null\n");
  struct stat st{};
  ASSERT_EQ(stat(agent().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(ports()));
  RunResult status = on_machine({"ufw", "status"});
  EXPECT_NE(status.out.find("51820/udp"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("# Zelto WireGuard"), std::string::npos) << status.out;

  // The person runs "zelto enable": the server comes up. Setup again, on the linked machine.
  WgQuick wq;
  // Bringing up the file that setup wrote stands for the person running "zelto enable".
  Up server_up(wq, *srv, server());
  ASSERT_TRUE(server_up.ok());
  // These snapshots let the second run be checked as leaving the files, firewall rules and
  // interface section untouched.
  std::string agent_before = slurp(agent()), ports_before = slurp(ports()), rules_before = status.out;
  auto interface_before = wireguard::parse(slurp(server())).interface;

  // On the second run the server exists and is running, so registration is not repeated. The old
  // clients are deleted and rebuilt, and each configuration is uploaded.
  RunResult again = setup();
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(split_lines(again.out),
            (std::vector<std::string>{
                "Sesion iniciada como ana@example.com.",
                "Servidor WireGuard: se usa el que ya hay en " + server().string() + ".",
                "Credenciales del agente guardadas en " + agent().string(),
                "Puertos UPnP guardados en " + ports().string(),
                "",
                "Comprobando si tu conexion admite conexiones entrantes...",
                "El puerto 51820/udp ya estaba abierto en el cortafuegos.",
                "Tu conexion admite conexiones directas: no hace falta relay.",
                "Borrados los 3 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                "Cliente 'movil' rehecho con claves nuevas; configuracion subida (OK).",
                "Cliente 'tablet' rehecho con claves nuevas; configuracion subida (OK).",
                "Cliente 'portatil' rehecho con claves nuevas; configuracion subida (OK).",
                "",
                "Listo. Arranca el servidor, y que lo haga tambien al encender:",
                "  sudo zelto enable",
            }));
  EXPECT_EQ(requests_to("/api/zelto/device/register/").size(), 1u);
  EXPECT_EQ(slurp(agent()), agent_before);
  EXPECT_EQ(slurp(ports()), ports_before);
  EXPECT_EQ(on_machine({"ufw", "status"}).out, rules_before);
  EXPECT_EQ(wireguard::parse(slurp(server())).interface, interface_before);

  // Every uploaded file connects: a handshake from the client namespace through the firewall.
  std::vector<json> uploads;
  // Only the configuration uploads are kept, one per account client, in the account's order.
  for (const auto& p : rest->posts())
    if (p["path"] == "get-ovpn-file-notify/") uploads.push_back(p);
  ASSERT_EQ(uploads.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const json& up = uploads[i];
    // The form fields must arrive in this order, naming the client, the VPN and the device token.
    EXPECT_EQ(up["fields"], json::parse(R"([["name", ")" + names[i] + R"("], ["vpn_name", "Casa"], ["token", "devtok-1"]])"));
    ASSERT_EQ(up["files"].size(), 1u);
    EXPECT_EQ(up["files"][0]["field"], "file");
    EXPECT_EQ(up["files"][0]["filename"], names[i] + ".conf");
    std::string text = base64_decode(up["files"][0]["content_b64"].get<std::string>()).value_or("");
    std::string client_if = unique_name("zcl");
    fs::path file = dir.write("cli/" + client_if + ".conf", text, 0600);
    std::string client_public = wireguard::pubkey(*wireguard::parse(text).get("PrivateKey"));
    // Before the client comes up, its peer already exists on the running server with handshake 0,
    // which shows that setup added it live.
    EXPECT_EQ(handshake_of(*srv, iface, client_public), 0) << "the peer is on the running server";
    Up client_up(wq, cli, file);
    ASSERT_TRUE(client_up.ok());
    std::string address = split(*wireguard::parse(text).get("Address"), '/')[0];
    // Each ping attempt prompts a handshake, and the loop waits up to 20 seconds for the server to
    // record one.
    EXPECT_TRUE(wait_until(
        [&] {
          cli.exec({"ping", "-c", "1", "-W", "1", "10.8.0.1"});
          return handshake_of(*srv, iface, client_public) > 0;
        },
        20))
        << srv->exec({"wg", "show", iface}).out;
    // A final ping from the client's tunnel address proves traffic flows through the firewall.
    EXPECT_TRUE(cli.exec({"ping", "-c", "1", "-W", "2", "-I", address, "10.8.0.1"}).ok());
  }
}

TEST_F(SetupBed, RelayModeThroughTheCoordinatorRecordsTheRelayEndpoint) {
  // This device id matches the scenario's registered device, so setup finds the machine already
  // linked and registers nothing.
  write_config("device_id: equipo-de-prueba\n");
  json relay = {{"endpoint", "198.51.100.1:51820"},
                {"public_key", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},
                {"tunnel_ip", "10.99.0.2"},
                {"client_endpoint", "198.51.100.1:40001"},
                {"host", "198.51.100.1"},
                {"name", "relay-1"}};
  rest->scenario({{"registered_device_id", "equipo-de-prueba"}, {"mode", "relay"}, {"relay", relay}, {"relay_answer", relay}});

  RunResult r = setup();
  WgQuick wq;
  // Takes the relay tunnel down whenever its file exists, however the test ends, even if setup
  // failed midway.
  struct Down {
    const WgQuick& wq;
    const NetNs& ns;
    fs::path conf;
    ~Down() {
      if (fs::exists(conf)) wq.run(ns, "down", conf);
    }
  } down{wq, *srv, etc() / "wg-relay.conf"};
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // ufw is never enabled in this test, so setup reports that it has nothing to open and then
  // enters relay mode.
  EXPECT_NE(r.out.find("\nEl cortafuegos no esta activo: no hay nada que abrir.\nModo relay activo a traves de 198.51.100.1.\n"),
            std::string::npos)
      << r.out;
  // relay_endpoint records the relay's client endpoint from the answer, not its server endpoint.
  EXPECT_TRUE(ends_with(slurp(agent()), "vpn_port: 51820\nrelay_endpoint: \"198.51.100.1:40001\"\n")) << slurp(agent());

  // The key was confirmed at the relay with the tunnel's public key; the tunnel is up.
  auto enable = requests_to("/api/zelto/relay/enable/");
  ASSERT_EQ(enable.size(), 1u);
  // The private key setup stored must match the public key it sent to relay/enable.
  std::string relay_private = trim(slurp(etc() / "relay.key"));
  EXPECT_EQ(enable[0]["json"]["public_key"], wireguard::pubkey(relay_private));
  EXPECT_EQ(enable[0]["headers"]["Authorization"], "Bearer tok-bearer-1");
  EXPECT_TRUE(srv->exec({"wg", "show", "wg-relay"}).ok());
  EXPECT_TRUE(requests_to("/api/zelto/device/register/").empty());  // "ready": nothing to register
}

}  // namespace
}  // namespace zelto
