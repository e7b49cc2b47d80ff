// The relay tunnel against stand-in WireGuard tools: the key and its owner, the tunnel file,
// the relay data checked before anything is written, the server's marked MTU line, and the
// endpoint and MTU that new clients get while relaying.
#include "relay/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "common/atomic_file.h"
#include "common/log.h"
#include "relay_fixture.h"
#include "wireguard/keys.h"
#include "wireguard/native.h"

namespace zelto {
namespace {

using json = nlohmann::json;
using relay_testing::FakeWg;
using relay_testing::native_settings;
using relay_testing::relay_record;
using testing::slurp;
using testing::TempDir;

// Keeps only the permission bits of st_mode, so the tests can compare a file against 0600 without
// the file-type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// ---- the MTU line, as a table of server files ----

struct MtuCase {
  const char* name;
  std::string before;
  // A value asks for that MTU to be marked into the server file; none asks for the marked line to
  // be undone.
  std::optional<int> mtu;
  std::optional<std::string> after;  // none: the file stays as it is
};

// An ordinary Interface line placed around the MTU line, so each case also shows that neighbouring
// lines keep their place and order.
const std::string KEY = "PrivateKey = x\n";

// Each case gives edit_server_mtu a server file and an MTU and expects the new text, or none when
// nothing should be written. For example, "MTU = 1280" with 1340 becomes "MTU = 1340  #
// zelto-relay (antes: 1280)", and restoring that line gives "MTU = 1280" back.
TEST(RelayMtuLine, TableOfServerFiles) {
  // Where no MTU line exists, the new one goes right after ListenPort, else right after the
  // header. A header counts only with its line end, and only the first marked line is touched.
  const std::vector<MtuCase> cases = {
      {"hand-written MTU travels in the mark", "[Interface]\n" + KEY + "MTU = 1280\n", 1340,
       "[Interface]\n" + KEY + "MTU = 1340  # zelto-relay (antes: 1280)\n"},
      {"restore brings the hand-written value back", "[Interface]\n" + KEY + "MTU = 1340  # zelto-relay (antes: 1280)\n",
       std::nullopt, "[Interface]\n" + KEY + "MTU = 1280\n"},
      {"a later relay keeps the earliest value", "[Interface]\n" + KEY + "MTU = 1340  # zelto-relay (antes: 1280)\n", 1300,
       "[Interface]\n" + KEY + "MTU = 1300  # zelto-relay (antes: 1280)\n"},
      {"the hand-written line goes whole, comment included", "[Interface]\nMTU = 1280   # mi router\n" + KEY, 1340,
       "[Interface]\nMTU = 1340  # zelto-relay (antes: 1280)\n" + KEY},
      {"same MTU already marked: nothing", "[Interface]\n" + KEY + "MTU = 1340  # zelto-relay\n", 1340, std::nullopt},
      {"loose blanks in the mark still match", "[Interface]\n\tMTU=1340 #zelto-relay(antes:1280)  \n", 1340,
       std::nullopt},
      {"no MTU line: right after ListenPort",
       "[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51820\n" + KEY + "\n[Peer]\nPublicKey = p\n", 1340,
       "[Interface]\nAddress = 10.8.0.1/24\nListenPort = 51820\nMTU = 1340  # zelto-relay\n" + KEY +
           "\n[Peer]\nPublicKey = p\n"},
      {"restore deletes the line and the line breaks after it",
       "[Interface]\nListenPort = 51820\nMTU = 1340  # zelto-relay\n\n[Peer]\nPublicKey = p\n", std::nullopt,
       "[Interface]\nListenPort = 51820\n[Peer]\nPublicKey = p\n"},
      {"no ListenPort: right after the header", "[Interface]  \n" + KEY, 1340,
       "[Interface]  \nMTU = 1340  # zelto-relay\n" + KEY},
      {"restore after the header gives the file back", "[Interface]\nMTU = 1340  # zelto-relay\n" + KEY, std::nullopt,
       "[Interface]\n" + KEY},
      {"restore without a mark: nothing", "[Interface]\nMTU = 1280\n" + KEY, std::nullopt, std::nullopt},
      {"no [Interface] section: nothing", "[Peer]\nPublicKey = p\n", 1340, std::nullopt},
      {"a very long hand-written line", "[Interface]\nMTU = 1280 #" + std::string(200000, 'x') + "\n", 1340,
       "[Interface]\nMTU = 1340  # zelto-relay (antes: 1280)\n"},
      {"a header without its line end is no header", "[Interface]", 1340, std::nullopt},
      {"only the first marked line counts",
       "[Interface]\nMTU = 1300  # zelto-relay (antes: 1280)\nMTU = 1200  # zelto-relay\n", std::nullopt,
       "[Interface]\nMTU = 1280\nMTU = 1200  # zelto-relay\n"},
  };
  for (const auto& c : cases) {
    // Every case runs through the same EXPECT, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    // Comparing optionals: an expected none also fails if the function returns text it did not
    // need to write.
    EXPECT_EQ(edit_server_mtu(c.before, c.mtu), c.after);
  }
}

// ---- files, tools and the backend ----

class RelayTunnelTest : public ::testing::Test {
 protected:
  // The tunnel is emplaced here rather than built as a member, because settings only get their
  // paths in SetUp and the tunnel needs both them and the backend.
  void SetUp() override {
    settings = native_settings(dir);
    backend = std::make_shared<wireguard::NativeBackend>(settings);
    tunnel.emplace(settings, backend);
  }
  // The same path that the backend and the tunnel take from settings.
  fs::path server_conf() const { return settings.server_conf(); }
  // Writes a server file with a fresh private key, ListenPort, the given MTU line right after it,
  // and one peer.
  void write_server(const std::string& mtu_line, bool crlf = false) {
    // Kept so that ServerPublicKey can compare the derived public key.
    server_key = wireguard::genkey();
    std::string text = "[Interface]\nPrivateKey = " + server_key + "\nAddress = 10.8.0.1/24\nListenPort = 51820\n" +
                       mtu_line + "\n[Peer]\nPublicKey = " + wireguard::pubkey(wireguard::genkey()) +
                       "\nAllowedIPs = 10.8.0.9/32\n";
    // Turns every line end into CRLF, so the CRLF test can check that no bare LF is left after an
    // edit.
    if (crlf) text = replace_all(text, "\n", "\r\n");
    fs::create_directories(server_conf().parent_path());
    // Written at the secret mode, which lets the enable test check that 0600 survives the MTU
    // edit.
    write_file_atomic(server_conf(), text, kSecretMode);
  }

  // Its quick_calls list records each down and up the code runs, in order, which several tests
  // compare exactly.
  FakeWg wg;
  TempDir dir;
  Settings settings;
  std::shared_ptr<wireguard::NativeBackend> backend;
  // Optional so that SetUp can build it after settings and backend exist.
  std::optional<RelayTunnel> tunnel;
  std::string server_key;
};

// The first private_key call makes the key, stores it at 0600 with a trailing newline and logs
// only the path; later calls return the same key.
TEST_F(RelayTunnelTest, KeyIsMadeOnceAtModeOwnerOnly) {
  log::Capture logs;
  std::string key = tunnel->private_key();
  EXPECT_EQ(mode_of(tunnel->key_path()), 0600u);
  EXPECT_EQ(slurp(tunnel->key_path()), key + "\n");
  EXPECT_TRUE(logs.contains(log::Level::Info, "clave del túnel al relay generada en " + tunnel->key_path().string()));
  EXPECT_EQ(tunnel->private_key(), key);
  EXPECT_EQ(tunnel->public_key(), wireguard::pubkey(key));
  EXPECT_FALSE(logs.contains(key)) << "the private key never reaches a log";

  // A hand-edited file whose content is no key never reaches wg-relay.conf.
  write_file_atomic(tunnel->key_path(), "abc\nPostUp = rm -rf /\n", kSecretMode);
  // A key file whose content is no key makes private_key throw instead of being replaced, and
  // write_conf throws too, so no tunnel file ever gets that text.
  EXPECT_THROW(tunnel->private_key(), RelayTunnelError);
  EXPECT_THROW(tunnel->write_conf(relay_record()), RelayTunnelError);
  EXPECT_FALSE(fs::exists(tunnel->conf_path()));
}

// ensure_key_for returns true only when it throws away an existing key for another owner or for no
// recorded owner.
TEST_F(RelayTunnelTest, KeyOwnership) {
  const std::string mark = RelayTunnel::owner_mark("token-a");
  EXPECT_EQ(mark.size(), 32u);
  EXPECT_EQ(mark, "a70bf50e531ce1a817561f2f5d5b6645");  // sha256("token-a"), first 32 hex digits

  // Empty token: nothing touched.
  EXPECT_FALSE(tunnel->ensure_key_for(""));
  EXPECT_FALSE(fs::exists(tunnel->owner_path()));

  // No key yet: only the mark is written.
  EXPECT_FALSE(tunnel->ensure_key_for("token-a"));
  EXPECT_EQ(slurp(tunnel->owner_path()), mark + "\n");
  EXPECT_EQ(mode_of(tunnel->owner_path()), 0600u);
  EXPECT_FALSE(fs::exists(tunnel->key_path()));

  // Same owner: the key stays and nothing is rewritten.
  std::string key = tunnel->private_key();
  // The tunnel file is written here so that the owner change below has one to remove.
  tunnel->write_conf(relay_record());
  // The saved time proves that a second call for the same owner rewrites nothing.
  auto written = fs::last_write_time(tunnel->owner_path());
  EXPECT_FALSE(tunnel->ensure_key_for("token-a"));
  EXPECT_EQ(fs::last_write_time(tunnel->owner_path()), written);
  EXPECT_EQ(tunnel->private_key(), key);

  // Another owner: tunnel down, key and file gone, the new mark written; a new key next time.
  wg.set_up("wg-relay", true);
  log::Capture logs;
  EXPECT_TRUE(tunnel->ensure_key_for("token-b"));
  EXPECT_FALSE(wg.is_up("wg-relay"));
  EXPECT_FALSE(fs::exists(tunnel->key_path()));
  EXPECT_FALSE(fs::exists(tunnel->conf_path()));
  EXPECT_EQ(slurp(tunnel->owner_path()), RelayTunnel::owner_mark("token-b") + "\n");
  // The warning shows the old mark, never the token itself, as the next check confirms.
  EXPECT_TRUE(logs.contains(log::Level::Warning, "(dueño apuntado: " + mark + "): se genera una nueva"));
  EXPECT_FALSE(logs.contains("token-a"));
  // The old key was deleted, so this call generates a new one.
  EXPECT_NE(tunnel->private_key(), key);

  // A key without a mark is never adopted.
  fs::remove(tunnel->owner_path());
  // Without an owner file the key on disk is treated as foreign: it is discarded, true is returned
  // and the warning says "ninguno".
  EXPECT_TRUE(tunnel->ensure_key_for("token-b"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "(dueño apuntado: ninguno)"));
}

// The expected text follows from relay_record's data: the tunnel address as a /32 host, the
// relay's key and endpoint in Peer, keepalive 25.
TEST_F(RelayTunnelTest, ConfIsByteExactAndWrittenOnlyWhenItChanges) {
  const std::string key = tunnel->private_key();
  fs::path path = tunnel->write_conf(relay_record());
  EXPECT_EQ(path, dir / "data" / "wg-relay.conf");
  EXPECT_EQ(slurp(path),
            "# Túnel saliente al relay de Zelto. Lo gestiona el agente:\n"
            "# no lo edites a mano, se reescribe al reconectar.\n"
            "[Interface]\n"
            "PrivateKey = " + key + "\n"
            "Address = 10.99.0.7/32\n"
            "MTU = 1420\n"
            "\n"
            "[Peer]\n"
            "PublicKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
            "Endpoint = 198.51.100.1:51820\n"
            "AllowedIPs = 10.99.0.0/16\n"
            "PersistentKeepalive = 25\n");
  EXPECT_EQ(mode_of(path), 0600u);
  // A second write with identical content must leave the file's time unchanged, since it is
  // written only on change.
  auto written = fs::last_write_time(path);
  tunnel->write_conf(relay_record());
  EXPECT_EQ(fs::last_write_time(path), written);

  // Defaults for the optional members; numbers may come as text.
  json minimal = {{"endpoint", "relay.example.net:51820"},
                  {"public_key", relay_record()["public_key"]},
                  {"tunnel_ip", "10.99.3.4"},
                  {"tunnel_mtu", ""}};
  std::string text = tunnel->build_conf(minimal);
  EXPECT_NE(text.find("\nMTU = 1420\n"), std::string::npos);
  EXPECT_NE(text.find("\nAllowedIPs = 10.99.0.0/16\n"), std::string::npos);
  minimal["tunnel_mtu"] = "1380";
  EXPECT_NE(tunnel->build_conf(minimal).find("\nMTU = 1380\n"), std::string::npos);
}

// Each bad value must make enable throw with its exact message and leave no tunnel file, an
// unchanged server file and no endpoint override. Embedded newlines, a port above 65535, a missing
// port, a number for a text, an octet of 300 and a prefix of 33 are all refused.
TEST_F(RelayTunnelTest, RelayDataIsCheckedBeforeAnythingIsWrittenOrBroughtUp) {
  struct Bad {
    const char* member;
    json value;  // null: the member is left out
    const char* message;
  };
  const std::vector<Bad> cases = {
      {"endpoint", nullptr, "falta 'endpoint' en los datos del relay"},
      {"endpoint", "", "falta 'endpoint' en los datos del relay"},
      {"public_key", nullptr, "falta 'public_key' en los datos del relay"},
      {"tunnel_ip", nullptr, "falta 'tunnel_ip' en los datos del relay"},
      {"endpoint", "198.51.100.1:51820\nPostUp = touch /tmp/x", "valor no valido de 'endpoint' en los datos del relay"},
      {"endpoint", "198.51.100.1:70000", "valor no valido de 'endpoint' en los datos del relay"},
      {"endpoint", "198.51.100.1", "valor no valido de 'endpoint' en los datos del relay"},
      {"endpoint", 51820, "valor no valido de 'endpoint' en los datos del relay"},
      {"public_key", "not-a-key", "valor no valido de 'public_key' en los datos del relay"},
      {"public_key", "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n", "valor no valido de 'public_key' en los datos del relay"},
      {"tunnel_ip", "10.99.0.7/32\nTable = off", "valor no valido de 'tunnel_ip' en los datos del relay"},
      {"tunnel_ip", "10.99.0.300", "valor no valido de 'tunnel_ip' en los datos del relay"},
      {"tunnel_mtu", "1420; PostUp = x", "valor no valido de 'tunnel_mtu' en los datos del relay"},
      {"tunnel_mtu", 100000, "valor no valido de 'tunnel_mtu' en los datos del relay"},
      {"tunnel_network", "10.99.0.0/16\nPostUp = x", "valor no valido de 'tunnel_network' en los datos del relay"},
      {"tunnel_network", "10.99.0.0/33", "valor no valido de 'tunnel_network' en los datos del relay"},
      {"client_endpoint", "evil host:40001", "valor no valido de 'client_endpoint' en los datos del relay"},
      {"client_endpoint", "198.51.100.1:40001\n[Peer]", "valor no valido de 'client_endpoint' en los datos del relay"},
      {"client_mtu", "mucho", "valor no valido de 'client_mtu' en los datos del relay"},
      {"client_mtu", 12, "valor no valido de 'client_mtu' en los datos del relay"},
  };
  // Written first, so every case can compare the server file byte for byte.
  write_server("");
  const std::string server_before = slurp(server_conf());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    json record = relay_record();
    // A null value means the member is removed from the record instead of set.
    if (c.value.is_null())
      record.erase(c.member);
    else
      record[c.member] = c.value;
    try {
      tunnel->enable(record);
      // Reached only if enable returned instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const RelayTunnelError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(tunnel->conf_path()));
    EXPECT_EQ(slurp(server_conf()), server_before);
    EXPECT_FALSE(backend->client_overrides().endpoint);
  }
  // No down or up ran for any case: the checks come before any tool is called.
  EXPECT_TRUE(wg.quick_calls().empty());

  // Shapes that are fine: a host name, an IPv6 endpoint, a list of networks.
  json record = relay_record("relay1.example.net:40001");
  record["endpoint"] = "[2001:db8::1]:51820";
  record["tunnel_network"] = "10.99.0.0/16, 2001:db8:99::/64";
  EXPECT_NO_THROW(tunnel->build_conf(record));
  EXPECT_EQ(RelayTunnel::client_endpoint_of(record), "relay1.example.net:40001");
}

// enable reports its steps as lines for the user. A server file at MTU 1280 is moved to 1340, and
// the mark keeps the old value so disable can restore it.
TEST_F(RelayTunnelTest, EnableDisableAndTheClientsMadeMeanwhile) {
  write_server("MTU = 1280\n");
  // The server interface counts as running, so the MTU change restarts it; a stopped server stays
  // stopped, as a later test shows.
  wg.set_up("wgt0", true);

  Lines lines = tunnel->enable(relay_record());
  EXPECT_EQ(lines, (Lines{"Túnel al relay levantado (198.51.100.1:51820).",
                          "MTU del servidor ajustado a 1340 para el doble encapsulado.",
                          "Los clientes entran ahora por 198.51.100.1:40001."}));
  EXPECT_TRUE(wg.is_up("wg-relay"));
  EXPECT_NE(slurp(server_conf()).find("\nMTU = 1340  # zelto-relay (antes: 1280)\n"), std::string::npos);
  EXPECT_EQ(mode_of(server_conf()), 0600u);
  // The tunnel restarted from its file, the server restarted for its new MTU.
  EXPECT_EQ(wg.quick_calls(), (std::vector<std::string>{"down wg-relay", "up wg-relay", "down wgt0", "up wgt0"}));

  // The overrides carry client_endpoint and the MTU that enable reported, and add_client applies
  // them to each client made while relaying.
  auto overrides = backend->client_overrides();
  EXPECT_EQ(overrides.endpoint, "198.51.100.1:40001");
  EXPECT_EQ(overrides.mtu, 1340);
  auto movil = backend->add_client("movil");
  std::string client = slurp(*movil.conf_path);
  EXPECT_NE(client.find("\nMTU = 1340\n"), std::string::npos) << client;
  EXPECT_NE(client.find("\nEndpoint = 198.51.100.1:40001\n"), std::string::npos) << client;

  // Again with the same data: nothing restarts.
  lines = tunnel->enable(relay_record());
  EXPECT_EQ(lines, (Lines{"Túnel al relay ya estaba levantado.", "Los clientes entran ahora por 198.51.100.1:40001."}));
  EXPECT_EQ(wg.quick_calls().size(), 4u);

  // Another relay: the file changes, so the tunnel restarts even though it is up.
  json moved = relay_record("198.51.100.2:40002");
  moved["endpoint"] = "198.51.100.2:51820";
  lines = tunnel->enable(moved);
  EXPECT_EQ(lines.front(), "Túnel al relay levantado (198.51.100.2:51820).");
  EXPECT_EQ(backend->client_overrides().endpoint, "198.51.100.2:40002");

  // disable stops the tunnel, restores 1280 from the mark and clears both overrides. Clients made
  // afterwards get endpoint_host with port 51820 and no MTU line.
  lines = tunnel->disable();
  EXPECT_EQ(lines, (Lines{"Túnel al relay detenido.", "MTU del servidor restaurado."}));
  EXPECT_FALSE(wg.is_up("wg-relay"));
  EXPECT_NE(slurp(server_conf()).find("\nMTU = 1280\n"), std::string::npos);
  EXPECT_FALSE(backend->client_overrides().endpoint);
  EXPECT_FALSE(backend->client_overrides().mtu);
  auto casa = backend->add_client("casa");
  std::string home = slurp(*casa.conf_path);
  EXPECT_NE(home.find("\nEndpoint = 203.0.113.5:51820\n"), std::string::npos) << home;
  EXPECT_EQ(home.find("MTU"), std::string::npos) << home;
  // Nothing left for the next start of the agent to resume relay service from.
  EXPECT_FALSE(fs::exists(tunnel->conf_path()));
  EXPECT_FALSE(fs::exists(tunnel->clients_path()));
  // A second disable finds nothing to stop or restore and returns no lines.
  EXPECT_TRUE(tunnel->disable().empty());
}

// The overrides are stored at 0600 as one JSON line, so a later process with its own backend can
// reapply them.
TEST_F(RelayTunnelTest, AnotherProcessGetsTheClientOverridesBack) {
  tunnel->enable(relay_record());
  EXPECT_EQ(slurp(tunnel->clients_path()), R"({"client_endpoint":"198.51.100.1:40001","client_mtu":1340})" "\n");
  EXPECT_EQ(mode_of(tunnel->clients_path()), 0600u);

  // The agent starts after setup: a new backend without overrides, the same files.
  auto later = std::make_shared<wireguard::NativeBackend>(settings);
  // A new backend and a new tunnel over the same files, as at a fresh start of the agent.
  RelayTunnel again(settings, later);
  EXPECT_TRUE(again.restore_client_defaults());
  EXPECT_EQ(later->client_overrides().endpoint, "198.51.100.1:40001");
  EXPECT_EQ(later->client_overrides().mtu, 1340);

  // Paused: still relaying at the next start.
  tunnel->pausar();
  EXPECT_TRUE(RelayTunnel(settings, later).restore_client_defaults());

  // A hand-edited file is checked like the backend's data.
  later->set_client_overrides({});
  // The file's values pass the same checks as the backend's data: a newline in the endpoint makes
  // the restore fail with a warning and set nothing.
  write_file_atomic(tunnel->clients_path(), R"({"client_endpoint":"x\nPostUp = y:1","client_mtu":1340})", kSecretMode);
  log::Capture logs;
  EXPECT_FALSE(again.restore_client_defaults());
  EXPECT_FALSE(later->client_overrides().endpoint);
  EXPECT_TRUE(logs.contains(log::Level::Warning, "valor no valido de 'client_endpoint'"));

  // Without the tunnel file there is no relay to restore.
  fs::remove(tunnel->conf_path());
  EXPECT_FALSE(again.restore_client_defaults());
}

// With nothing configured, ensure_up does nothing, pausar has no lines and status holds only its
// four basic fields.
TEST_F(RelayTunnelTest, PauseEnsureUpAndStatus) {
  EXPECT_FALSE(tunnel->ensure_up()) << "nothing configured";
  EXPECT_TRUE(tunnel->pausar().empty());
  auto s = tunnel->status();
  EXPECT_EQ(s.dump(), R"({"online":false,"configured":false,"interface":"wg-relay","up":false})");

  tunnel->enable(relay_record());
  // Set by hand so the pause can be seen to leave them alone.
  backend->set_client_overrides({"198.51.100.1:40001", 1340});
  // pausar stops the tunnel but keeps its file, so ensure_up can start it again. ensure_up returns
  // true only when it had to start it, hence false on the second call.
  EXPECT_EQ(tunnel->pausar(), (Lines{"Túnel al relay detenido mientras el servidor está parado."}));
  EXPECT_FALSE(wg.is_up("wg-relay"));
  EXPECT_TRUE(fs::exists(tunnel->conf_path()));
  EXPECT_EQ(backend->client_overrides().endpoint, "198.51.100.1:40001") << "pausing keeps the overrides";

  EXPECT_TRUE(tunnel->ensure_up());
  EXPECT_TRUE(wg.is_up("wg-relay"));
  EXPECT_FALSE(tunnel->ensure_up());

  // Once the tools report a handshake for wg-relay, status adds online, the endpoint and rx from
  // that report.
  wg.set_handshake("wg-relay", 100);
  s = tunnel->status();
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["endpoint"], "198.51.100.1:51820");
  EXPECT_EQ(s["rx"], 100);
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["up"], true);
}

// The inserted MTU line takes the file's CRLF line ends. Repeating the same MTU returns false, and
// removing it takes the whole line, CRLF included.
TEST_F(RelayTunnelTest, ServerMtuKeepsCrlfAndLeavesAStoppedServerStopped) {
  write_server("", /*crlf=*/true);
  EXPECT_TRUE(tunnel->set_server_mtu(1340));
  std::string text = slurp(server_conf());
  EXPECT_NE(text.find("ListenPort = 51820\r\nMTU = 1340  # zelto-relay\r\n"), std::string::npos) << text;
  EXPECT_EQ(replace_all(text, "\r\n", "").find('\n'), std::string::npos) << "every line end stays CRLF";
  EXPECT_FALSE(tunnel->set_server_mtu(1340));
  // The server interface was never up, so the edit touches only the file and starts nothing.
  EXPECT_TRUE(wg.quick_calls().empty()) << "a stopped server is not started";
  EXPECT_TRUE(tunnel->set_server_mtu(std::nullopt));
  EXPECT_EQ(slurp(server_conf()).find("MTU"), std::string::npos);
  EXPECT_EQ(replace_all(slurp(server_conf()), "\r\n", "").find('\n'), std::string::npos);

  // Without a server file, or without a backend, nothing happens.
  fs::remove(server_conf());
  EXPECT_FALSE(tunnel->set_server_mtu(1340));
  // A tunnel built without a backend cannot restart the server, so set_server_mtu does nothing and
  // returns false.
  EXPECT_FALSE(RelayTunnel(settings).set_server_mtu(1340));
}

// With the server refusing to start, set_server_mtu restarts it, tries up once more, puts the old
// file back and tries once again. It then throws a message that carries the tool's output, leaving
// the file as before.
TEST_F(RelayTunnelTest, ServerThatDoesNotComeBackGetsItsOldFileBack) {
  write_server("MTU = 1280\n");
  const std::string before = slurp(server_conf());
  wg.set_up("wgt0", true);
  wg.refuse("wgt0");
  log::Capture logs;
  try {
    tunnel->set_server_mtu(1340);
    ADD_FAILURE() << "no error";
  } catch (const RelayTunnelError& e) {
    std::string m = e.what();
    EXPECT_TRUE(starts_with(m, "El servidor WireGuard (wgt0) se quedo parado al cambiar el MTU: ")) << m;
    EXPECT_NE(m.find("RTNETLINK answers: Invalid argument"), std::string::npos) << m;
    EXPECT_TRUE(ends_with(m, ". Arrancalo de nuevo desde la app.")) << m;
  }
  EXPECT_EQ(slurp(server_conf()), before);
  EXPECT_TRUE(logs.contains(log::Level::Warning, "fallo al reiniciar wgt0 ("));
  EXPECT_TRUE(logs.contains(log::Level::Error, "se deshace el cambio de MTU en " + server_conf().string()));
  EXPECT_TRUE(logs.contains(log::Level::Error, "tampoco arranca con el fichero anterior: "));
  // restart (down, up), one more up, then the up with the old file.
  EXPECT_EQ(wg.quick_calls(), (std::vector<std::string>{"down wgt0", "up wgt0", "up wgt0", "up wgt0"}));

  // enable reports the same error and leaves the overrides alone.
  wg.set_up("wgt0", true);
  EXPECT_THROW(tunnel->enable(relay_record()), RelayTunnelError);
  EXPECT_FALSE(backend->client_overrides().endpoint);
}

// hold stops the server's up halfway, so the MTU edit is caught mid-restart while it still holds
// the lock beside the server file.
TEST_F(RelayTunnelTest, ServerMtuEditHoldsTheServerFilesLockThroughTheRestart) {
  write_server("");
  wg.set_up("wgt0", true);
  wg.hold("wgt0");
  auto edit = std::async(std::launch::async, [&] { return tunnel->set_server_mtu(1340); });
  ASSERT_TRUE(testing::wait_until([&] { return wg.quick_calls().size() == 2; }, 30));  // down, then up waiting

  // Another process cannot take the lock beside the server file meanwhile.
  int fd = ::open((server_conf().string() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Started during the edit, add_client has to wait for the lock; in the end the file holds both
  // the MTU mark and the new peer.
  auto adding = std::async(std::launch::async, [&] { return backend->add_client("espera"); });

  // Letting the held up finish ends the edit, which frees the lock for add_client.
  wg.release("wgt0");
  EXPECT_TRUE(edit.get());
  adding.get();
  std::string text = slurp(server_conf());
  EXPECT_NE(text.find("MTU = 1340  # zelto-relay"), std::string::npos);
  EXPECT_NE(text.find("### begin espera\n"), std::string::npos) << text;
  // Once both are done the lock is free again.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Without a server file there is no key to read; otherwise the public key is derived from the
// file's PrivateKey.
TEST_F(RelayTunnelTest, ServerPublicKey) {
  EXPECT_FALSE(RelayTunnel::server_public_key(settings));
  write_server("");
  EXPECT_EQ(RelayTunnel::server_public_key(settings), wireguard::pubkey(server_key));
}

}  // namespace
}  // namespace zelto
