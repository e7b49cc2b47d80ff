// The native backend against temporary folders: with `wg` absent (keys in-process), and with a
// stand-in `wg` that keeps a pretend running interface in a folder of files.
#include "wireguard/native.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "native_fixture.h"
#include "wireguard/keys.h"
#include "wireguard/tunnel.h"

namespace zelto::wireguard {
namespace {

using namespace zelto::wireguard::testing;
using zelto::testing::ScopedEnv;
using zelto::testing::slurp;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;
using json = nlohmann::ordered_json;

// Keeps only the permission bits, so 0600 can be compared directly. A file that cannot be stat'ed
// gives 0, which never equals an expected mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The same inode before and after means the registry was not replaced by a newly written file.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// PATH points at an empty folder, so no `wg` or other tool is found and keys are made in-process.
// The folder is declared first because the ScopedEnv reads its path.
struct NoTools {
  TempDir empty;
  ScopedEnv path{"PATH", empty.path().string()};
};

// The local date plus whole days of 86400 seconds, as YYYY-MM-DD, the form in which the registry's
// created and expires fields are compared. For example, today(7) is the date the week-long client
// in ExpiryEndpointAndOverrides should expire on.
std::string today(int plus_days = 0) {
  std::time_t t = std::time(nullptr) + plus_days * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Turns any std::exception into its message, and a call that throws nothing into "(no error)", so
// a missing refusal is a mismatch rather than an empty string.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- tool absent

class NativeNoTool : public ::testing::Test {
 protected:
  // Declared before the folder, so PATH is already empty when a test builds a backend.
  NoTools none;
  ServerFolder folder;
};

TEST_F(NativeNoTool, FirstClientFilesAndRegistry) {
  folder.write_server();
  NativeBackend backend(folder.settings());
  log::Capture logs;
  ClientRecord rec = backend.add_client("movil");

  EXPECT_EQ(rec.name, "movil");
  EXPECT_EQ(rec.address, "10.8.0.2");
  EXPECT_EQ(rec.created, today());
  EXPECT_EQ(rec.conf_path, folder.client_file("movil"));
  // No day count is given, yet an expiry is set: add_client applies a default lifetime.
  ASSERT_TRUE(rec.expires);

  WGConfig server = parse(slurp(folder.server));
  ASSERT_EQ(server.peers.size(), 1u);
  const Peer& peer = server.peers[0];
  EXPECT_EQ(peer.name, "movil");
  // The peer carries exactly these three fields, and comparing entries() by index pins their
  // order.
  ASSERT_EQ(peer.fields.size(), 3u);
  EXPECT_EQ(peer.fields.entries()[0], (Fields::Entry{"PublicKey", rec.public_key}));
  EXPECT_EQ(peer.fields.entries()[1].first, "PresharedKey");
  EXPECT_EQ(peer.fields.entries()[2], (Fields::Entry{"AllowedIPs", "10.8.0.2/32"}));

  std::string client = slurp(folder.client_file("movil"));
  WGConfig c = parse(client);
  // The whole client file. Address keeps the server's /24 prefix, DNS comes from settings,
  // Endpoint is endpoint_host with the server file's port 51820, and the keepalive defaults to 25.
  std::string expected = "[Interface]\nPrivateKey = " + *c.get("PrivateKey") +
                         "\nAddress = 10.8.0.2/24\nDNS = 9.9.9.9\n\n[Peer]\nPublicKey = " + kServerPublic +
                         "\nPresharedKey = " + *peer.get("PresharedKey") +
                         "\nEndpoint = vpn.example.test:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n";
  EXPECT_EQ(client, expected);
  // The private key in the client file derives the public key recorded for the peer, so the pair
  // matches.
  EXPECT_EQ(pubkey(*c.get("PrivateKey")), rec.public_key);

  std::string registry = slurp(folder.clients / "clients.json");
  // The registry layout is pinned exactly: two-space indent, keys in this order, and no final line
  // feed.
  EXPECT_EQ(registry, "{\n  \"movil\": {\n    \"public_key\": \"" + rec.public_key +
                          "\",\n    \"address\": \"10.8.0.2\",\n    \"created\": \"" + today() +
                          "\",\n    \"expires\": \"" + *rec.expires + "\"\n  }\n}");

  for (const auto& p : {folder.server, folder.client_file("movil"), folder.clients / "clients.json"})
    EXPECT_EQ(mode_of(p), 0600u) << p;
  // No temporary copy of the server file remains after the write.
  EXPECT_FALSE(fs::exists(folder.dir / "etc/wg0.conf.tmp"));
  // With no `wg` on PATH the tunnel counts as stopped. The client is still made, with a warning.
  EXPECT_TRUE(logs.contains(log::Level::Warning, "el tunel no esta en marcha"));
  EXPECT_FALSE(logs.contains(*c.get("PrivateKey"))) << "a private key reached the log";
  EXPECT_EQ(backend.list_clients(), std::vector<std::string>{"movil"});
  EXPECT_TRUE(backend.conf_hace_pareja("movil"));
}

// Each case rewrites the server file and clears the clients folder. The new address is the lowest
// host of the server's network that neither the server nor any peer's AllowedIPs holds.
TEST_F(NativeNoTool, AddressPlan) {
  struct Case {
    const char* label;
    std::string address;
    std::string peers;  // AllowedIPs lines of existing peers, one per peer, ';' between
    std::string expected;
  };
  const Case cases[] = {
      {"gap at .3", "10.8.0.1/24", "10.8.0.2/32;10.8.0.4/32;10.8.0.5/32", "10.8.0.3"},
      {"every network of a peer counts", "10.8.0.1/24", "10.8.0.2/32, 10.8.0.3/32 , fd00::2/128,,junk", "10.8.0.4"},
      {"server not at .1", "10.8.0.2/24", "", "10.8.0.1"},
      {"bare address is /32 and full", "10.8.0.1", "", "full"},
      {"/30 with one free host", "192.0.2.1/30", "", "192.0.2.2"},
      {"/30 full", "192.0.2.1/30", "192.0.2.2/32", "full"},
      {"netmask form", "10.9.0.1/255.255.255.0", "", "10.9.0.2"},
      {"only the first Address item counts", "10.7.0.1/24, fd00::1/64", "", "10.7.0.2"},
  };
  for (const auto& c : cases) {
    std::string text = server_text(c.address);
    int i = 0;
    // One peer per ';' item. An empty string splits into one empty item, which is skipped, so no
    // peers are written.
    for (const auto& allowed : split(c.peers, ';')) {
      if (allowed.empty()) continue;
      // Peers get begin markers, so the backend reads them as named peers p0, p1 and so on.
      text += "### begin p" + std::to_string(i) + "\n[Peer]\nPublicKey = k" + std::to_string(i) + "\nAllowedIPs = " +
              allowed + "\n";
      ++i;
    }
    folder.write_server(text);
    // Cleared so that the previous case's registry and client files do not carry over.
    fs::remove_all(folder.clients);
    NativeBackend backend(folder.settings());
    if (c.expected == "full") {
      EXPECT_EQ(error_of([&] { backend.add_client("nuevo"); }), "No quedan direcciones libres en la red del servidor.")
          << c.label;
      // A full network is refused before anything is written: the server file is unchanged.
      EXPECT_EQ(slurp(folder.server), text) << c.label << ": nothing written";
    } else {
      EXPECT_EQ(backend.add_client("nuevo").address, c.expected) << c.label;
    }
  }
}

TEST_F(NativeNoTool, RemovedAddressGoesToTheNextClient) {
  folder.write_server();
  NativeBackend backend(folder.settings());
  for (const char* n : {"a", "b", "c"}) backend.add_client(n);
  EXPECT_TRUE(backend.remove_client("b"));
  // Removing b frees .3, which is again the lowest free host, so d takes it instead of .5.
  EXPECT_EQ(backend.add_client("d").address, "10.8.0.3");
  // d comes last: names are listed in server-file order, and the new peer goes at the end.
  EXPECT_EQ(backend.list_clients(), (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(NativeNoTool, RefusedInput) {
  struct Case {
    const char* label;
    std::string server;  // empty: no server file
    std::string name;
    std::string message;
  };
  // An existing peer named dup by its begin marker, for the duplicate-name case.
  const std::string peer = "### begin dup\n[Peer]\nPublicKey = k\nAllowedIPs = 10.8.0.2/32\n";
  // Names may have at most 64 characters (65 is refused here, 64 is accepted at the end) and no
  // blank, line feed or path.
  const Case cases[] = {
      {"65 characters", server_text(), std::string(65, 'a'), "Nombre de cliente no valido: '" + std::string(65, 'a') + "'"},
      {"blank", server_text(), "mi movil", "Nombre de cliente no valido: 'mi movil'"},
      {"final line feed", server_text(), "movil\n", "Nombre de cliente no valido: 'movil\n'"},
      {"path", server_text(), "../../etc/passwd", "Nombre de cliente no valido: '../../etc/passwd'"},
      {"empty", server_text(), "", "Nombre de cliente no valido: ''"},
      {"duplicate", server_text("10.8.0.1/24", peer), "dup", "El cliente 'dup' ya existe."},
      {"no server file", "", "x", "No existe la configuracion del servidor: "},
      {"no private key", "[Interface]\nAddress = 10.8.0.1/24\n", "x", "El .conf del servidor no tiene 'PrivateKey'."},
      {"no address", "[Interface]\nPrivateKey = k=\n", "x", "El .conf del servidor no tiene 'Address'."},
      {"empty address", "[Interface]\nPrivateKey = k=\nAddress =\n", "x", "El .conf del servidor no tiene 'Address'."},
      {"IPv6 address", server_text("fd00::1/64"), "x", "Solo se soporta IPv4 en la direccion del servidor."},
      {"malformed address", server_text("10.8.0.300/24"), "x", "'10.8.0.300/24' no es una direccion IPv4"},
      {"prefix too long", server_text("10.8.0.1/33"), "x", "no es una direccion IPv4"},
      // The server's public key is derived before anything is written.
      {"server key not a key", "[Interface]\nPrivateKey = nonsense\nAddress = 10.8.0.1/24\n", "x", ""},
  };
  for (const auto& c : cases) {
    // Both folders are removed for each case, so a case without server text really runs with no
    // server file.
    fs::remove_all(folder.dir / "etc");
    fs::remove_all(folder.clients);
    if (!c.server.empty()) folder.write_server(c.server);
    NativeBackend backend(folder.settings());
    std::string err = error_of([&] { backend.add_client(c.name); });
    // Matched as a prefix or a substring. "no server file" gives only the start, since the path
    // follows it, and "prefix too long" gives only a middle part. An empty expected message
    // matches any result, so the bad-key case checks only the writes below.
    EXPECT_TRUE(starts_with(err, c.message) || err.find(c.message) != std::string::npos)
        << c.label << ": " << err;
    if (!c.server.empty()) {
      EXPECT_EQ(slurp(folder.server), c.server) << c.label << ": server file changed";
    }
    // Every refusal happens before the clients folder is made.
    EXPECT_FALSE(fs::exists(folder.clients)) << c.label << ": clients folder written";
  }
  NativeBackend backend(folder.settings());
  // The same name check guards the other entry points, which throw the same message.
  for (const std::string& bad : std::vector<std::string>{"a b", "../x", std::string(65, 'x')}) {
    std::string msg = "Nombre de cliente no valido: '" + bad + "'";
    EXPECT_EQ(error_of([&] { backend.client_conf_path(bad); }), msg);
    EXPECT_EQ(error_of([&] { backend.remove_client(bad); }), msg);
    EXPECT_EQ(error_of([&] { backend.conf_hace_pareja(bad); }), msg);
  }
  // 64 characters is still a valid name, and the path is the clients folder plus name.conf.
  EXPECT_EQ(backend.client_conf_path(std::string(64, 'x')), folder.clients / (std::string(64, 'x') + ".conf"));
}

TEST_F(NativeNoTool, MissingServerFile) {
  NativeBackend backend(folder.settings());
  // With no server file, listing gives no clients instead of an error. remove_client throws and
  // names the missing path, and the pairing check just answers false.
  EXPECT_TRUE(backend.list_clients().empty());
  EXPECT_EQ(error_of([&] { backend.remove_client("x"); }),
            "No existe la configuracion del servidor: " + folder.server.string());
  EXPECT_FALSE(backend.conf_hace_pareja("x"));
}

TEST_F(NativeNoTool, ExpiryEndpointAndOverrides) {
  // This server file has no ListenPort, yet the endpoints below still end in :51820, the default
  // port.
  folder.write_server("[Interface]\nPrivateKey = " + std::string(kServerPrivate) + "\nAddress = 10.8.0.1/24\n");
  // Without endpoint_host, and with the fixture's only service on a port nobody answers, the
  // endpoint stays the PUBLIC_IP placeholder.
  folder.yaml["wireguard"].remove("endpoint_host");
  NativeBackend backend(folder.settings());

  // Zero days means no expiry: the record has none, and the registry stores null.
  ClientRecord forever = backend.add_client("forever", 0);
  EXPECT_FALSE(forever.expires);
  EXPECT_TRUE(json::parse(slurp(folder.clients / "clients.json"))["forever"]["expires"].is_null());
  EXPECT_NE(slurp(folder.client_file("forever")).find("\nEndpoint = PUBLIC_IP:51820\n"), std::string::npos);

  EXPECT_EQ(backend.add_client("week", 7).expires, today(7));

  backend.set_client_overrides({"relay.example.test:51000", 1340});
  backend.add_client("relayed");
  std::string text = slurp(folder.client_file("relayed"));
  // MTU goes into the Interface section, right after DNS and before the blank line that opens the
  // Peer section.
  EXPECT_NE(text.find("\nDNS = 9.9.9.9\nMTU = 1340\n\n[Peer]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEndpoint = relay.example.test:51000\n"), std::string::npos) << text;
}

// An echo service on loopback that answers with a public address and prints each request.
const char* kEchoService = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET", self.path, flush=True)
        body = b"203.0.113.7\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print("PORT", s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST_F(NativeNoTool, EndpointHostThenPublicAddress) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  // The python server listens on a port the system picks and prints it on its first line.
  zelto::testing::BackgroundProcess echo({"/usr/bin/python3", "-c", kEchoService});
  std::string port;
  // Waits until that PORT line shows up in the process output.
  ASSERT_TRUE(zelto::testing::wait_until(
      [&] {
        for (const auto& line : split_lines(echo.log()))
          if (starts_with(line, "PORT ")) port = line.substr(5);
        return !port.empty();
      },
      10))
      << echo.log();
  // Each GET prints one line. Subtracting the PORT line leaves the number of requests served.
  auto requests = [&] {
    std::string l = echo.log();
    return std::count(l.begin(), l.end(), '\n') - 1;
  };
  folder.write_server();
  folder.yaml["network"]["public_ip_services"] = YAML::Node(YAML::NodeType::Sequence);
  // The only public-address service is this local one.
  folder.yaml["network"]["public_ip_services"].push_back("http://127.0.0.1:" + port + "/ip");

  // endpoint_host given: no request at all.
  NativeBackend with_host(folder.settings());
  with_host.add_client("a");
  EXPECT_NE(slurp(folder.client_file("a")).find("\nEndpoint = vpn.example.test:51820\n"), std::string::npos);
  // With endpoint_host set, the services are never asked.
  EXPECT_EQ(requests(), 0);

  folder.yaml["wireguard"].remove("endpoint_host");
  NativeBackend backend(folder.settings());
  backend.add_client("b");
  EXPECT_NE(slurp(folder.client_file("b")).find("\nEndpoint = 203.0.113.7:51820\n"), std::string::npos);
  // Without endpoint_host there is one request, and its answer becomes the endpoint.
  EXPECT_EQ(requests(), 1);

  // A relay endpoint given: no request either.
  backend.set_client_endpoint_override("relay.example.test:51000");
  backend.add_client("c");
  // A relay endpoint takes the place of the looked-up address, so the count stays at one.
  EXPECT_EQ(requests(), 1);
}

TEST_F(NativeNoTool, ForeignServerFileKeepsItsEntries) {
  // A hand-written file with CRLF line ends, whole-line and inline comments, a name comment on the
  // peer, and an unknown section.
  std::string text =
      "# managed by hand\r\n[Interface]\r\nPrivateKey = " + std::string(kServerPrivate) +
      "\r\nAddress = 10.8.0.1/24\r\n; comment\r\nMTU = 1340 # relay\r\nPostUp = echo up\r\n\r\n"
      "[Peer]\r\n# Name: viejo\r\nPublicKey = old=\r\nAllowedIPs = 10.8.0.2/32\r\n[Foreign]\r\nX = 1\r\n";
  folder.write_server(text);
  NativeBackend backend(folder.settings());
  backend.add_client("nuevo");
  std::string out = slurp(folder.server);
  // After one add, the file is rewritten in the backend's form. It has line feeds only, the "#"
  // and ";" comment lines are gone, and the inline "# relay" is kept as part of the MTU value. The
  // "# Name: viejo" line becomes begin and end markers around that peer.
  EXPECT_TRUE(starts_with(out, "[Interface]\nPrivateKey = " + std::string(kServerPrivate) +
                                   "\nAddress = 10.8.0.1/24\nMTU = 1340 # relay\nPostUp = echo up\n\n"
                                   "### begin viejo\n[Peer]\nPublicKey = old=\nAllowedIPs = 10.8.0.2/32\n"
                                   "### end viejo\n\n### begin nuevo\n"))
      << out;
  // The unknown [Foreign] section and its entry are not carried over.
  EXPECT_EQ(out.find("Foreign"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // The old peer is known by the name from its comment, and in file order it comes ahead of the
  // new one.
  EXPECT_EQ(backend.list_clients(), (std::vector<std::string>{"viejo", "nuevo"}));
}

TEST_F(NativeNoTool, CorruptRegistryIsRegenerated) {
  folder.write_server();
  // Three kinds of corruption: broken syntax, valid JSON that is not an object, and a string whose
  // bytes are not UTF-8.
  for (const std::string bad : {"{not json", "[1, 2]", "{\"a\": \"\xff\xfe\"}"}) {
    fs::remove_all(folder.clients);
    folder.write_server();
    folder.dir.write("clients/clients.json", bad);
    NativeBackend backend(folder.settings());
    log::Capture logs;
    // A corrupt registry reads as empty instead of throwing.
    EXPECT_TRUE(backend._clients_from_registry().empty());
    backend.add_client("nuevo");
    EXPECT_TRUE(logs.contains(log::Level::Warning, "clients.json corrupto; se regenera"));
    json reg = json::parse(slurp(folder.clients / "clients.json"));
    // Regenerated with only the new client; nothing from the corrupt file survives.
    EXPECT_EQ(reg.size(), 1u);
    EXPECT_TRUE(reg.contains("nuevo"));
  }
}

TEST_F(NativeNoTool, RemoveClient) {
  folder.write_server();
  NativeBackend backend(folder.settings());
  backend.add_client("a");
  backend.add_client("b");
  // A stray file and registry entry for a name with no peer stay put.
  folder.dir.write("clients/stray.conf", "x");
  json reg = json::parse(slurp(folder.clients / "clients.json"));
  reg["stray"] = {{"nota", "dirección"}};
  folder.dir.write("clients/clients.json", reg.dump(2));
  // remove_client goes by the server's peers. With no peer it returns false and leaves the stray
  // file in place.
  EXPECT_FALSE(backend.remove_client("stray"));
  EXPECT_TRUE(fs::exists(folder.client_file("stray")));

  EXPECT_TRUE(backend.remove_client("a"));
  EXPECT_FALSE(fs::exists(folder.client_file("a")));
  EXPECT_EQ(backend.list_clients(), std::vector<std::string>{"b"});
  reg = json::parse(slurp(folder.clients / "clients.json"));
  EXPECT_FALSE(reg.contains("a"));
  EXPECT_TRUE(reg.contains("b"));
  EXPECT_TRUE(reg.contains("stray"));
  EXPECT_NE(slurp(folder.clients / "clients.json").find("\"direcci\\u00f3n\""), std::string::npos)
      << "non-ASCII text is escaped";
  // A second removal of the same name finds no peer and returns false.
  EXPECT_FALSE(backend.remove_client("a"));
  // The server file keeps mode 0600 after the rewrite.
  EXPECT_EQ(mode_of(folder.server), 0600u);
}

TEST_F(NativeNoTool, PairingCheckDoubtsEverything) {
  folder.write_server();
  NativeBackend backend(folder.settings());
  backend.add_client("a");
  backend.add_client("b");
  // The check derives a public key from the client file's private key and compares it with the
  // peer of that name. Each doubtful case below answers false.
  EXPECT_TRUE(backend.conf_hace_pareja("a"));

  // The file of one client under the name of another.
  fs::copy_file(folder.client_file("a"), folder.client_file("b"), fs::copy_options::overwrite_existing);
  // b's name now holds a's key, which does not match b's peer.
  EXPECT_FALSE(backend.conf_hace_pareja("b"));
  // A file rekeyed since the peer was written.
  std::string text = slurp(folder.client_file("a"));
  std::string old_key = *parse(text).get("PrivateKey");
  // A new private key in the same file: its public key no longer matches a's peer.
  folder.dir.write("clients/a.conf", replace_all(text, old_key, genkey()));
  EXPECT_FALSE(backend.conf_hace_pareja("a"));
  // No private key; an undecodable one; bytes that are no UTF-8.
  log::Capture logs;
  folder.dir.write("clients/a.conf", "[Interface]\nAddress = 10.8.0.2/24\n");
  EXPECT_FALSE(backend.conf_hace_pareja("a"));
  folder.dir.write("clients/a.conf", "[Interface]\nPrivateKey = nonsense\n");
  EXPECT_FALSE(backend.conf_hace_pareja("a"));
  // An undecodable key is logged as a warning that names the client.
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo derivar la clave publica de 'a'"));
  // A valid key, but a comment holds a byte that is not UTF-8. The file is not compared, and a
  // different warning is logged.
  folder.dir.write("clients/a.conf", "[Interface]\nPrivateKey = " + old_key + "\n# \xff\n");
  EXPECT_FALSE(backend.conf_hace_pareja("a"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo cotejar la conf de 'a'"));
  // The right file back, but a file of a client with no peer, and no server file at all.
  folder.dir.write("clients/a.conf", text);
  EXPECT_TRUE(backend.conf_hace_pareja("a"));
  folder.dir.write("clients/ghost.conf", text);
  // The file carries a real client's key, but no peer exists under the name ghost, so the answer
  // is false.
  EXPECT_FALSE(backend.conf_hace_pareja("ghost"));
  EXPECT_FALSE(backend.conf_hace_pareja("missing"));
  fs::remove(folder.server);
  // Without a server file there is nothing to compare against, so the answer is false, not an
  // error.
  EXPECT_FALSE(backend.conf_hace_pareja("a"));
  // None of the warnings above carried the private key.
  EXPECT_FALSE(logs.contains(old_key));
}

TEST_F(NativeNoTool, StoppedServerRowsComeFromTheRegistry) {
  folder.write_server();
  // A hand-written registry with its keys out of order, one entry null, and one with a remembered
  // handshake.
  folder.dir.write("clients/clients.json",
                   R"({"zeta": {"address": "10.8.0.3", "last_handshake": 1700000000}, "alfa": null,
                       "beta": {"address": "10.8.0.2"}})");
  NativeBackend backend(folder.settings());
  EXPECT_FALSE(backend.is_running());
  // A stopped tunnel has no routes to ensure, so the count is 0.
  EXPECT_EQ(backend.asegurar_rutas(), 0);
  auto out = backend.connected_clients();
  EXPECT_FALSE(out.raw_text);
  // The rows come from the registry, sorted by name: alfa, beta, zeta.
  ASSERT_EQ(out.rows.size(), 3u);
  // A null entry still gets a row, with "-" for both addresses, zero bytes and "never".
  EXPECT_EQ(out.rows[0], (ClientRow{"alfa", "-", "-", "0B", "0B", "never", 0, false}));
  EXPECT_EQ(out.rows[1].name, "beta");
  EXPECT_EQ(out.rows[1].virtual_ip, "10.8.0.2");
  std::time_t t = 1700000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // The remembered handshake shows up as Last Seen in local time, in this format. Last Handshake
  // stays 0 because the tunnel is stopped.
  std::strftime(buf, sizeof buf, "%b %d %Y - %H:%M:%S", &tm);
  EXPECT_EQ(out.rows[2], (ClientRow{"zeta", "-", "10.8.0.3", "0B", "0B", buf, 0, false}));
  // The JSON keys come in this order, with these titles.
  EXPECT_EQ(out.to_json()[2].dump(),
            std::string(R"({"Name":"zeta","Remote IP":"-","Virtual IP":"10.8.0.3","Bytes Received":"0B",)") +
                R"("Bytes Sent":"0B","Last Seen":")" + buf + R"(","Last Handshake":0,"connected":false})");
}

TEST(NativeHumanBytes, Table) {
  // Below 1024 the count stays in whole bytes. From 1024 on, each unit divides by 1024 and shows
  // one decimal, so 1536 / 1024 = 1.5KiB. TiB is the largest unit, so 2048 TiB stays in TiB.
  const std::pair<double, const char*> cases[] = {
      {0, "0B"},           {1023, "1023B"},        {1024, "1.0KiB"}, {1536, "1.5KiB"},
      {3.0 * 1024 * 1024, "3.0MiB"}, {5.0 * 1024 * 1024 * 1024, "5.0GiB"},
      {2048.0 * 1024 * 1024 * 1024 * 1024, "2048.0TiB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(NativeBackend::_human_bytes(n), text) << n;
}

TEST(NativeSelection, GetBackend) {
  ServerFolder folder;
  // The fixture's settings select native, the setting alone switches to pivpn, and an unknown name
  // throws.
  EXPECT_EQ(get_backend(folder.settings())->name(), "native");
  folder.yaml["wireguard"]["backend"] = "pivpn";
  EXPECT_EQ(get_backend(folder.settings())->name(), "pivpn");
  folder.yaml["wireguard"]["backend"] = "wireguard-nt";
  EXPECT_EQ(error_of([&] { get_backend(folder.settings()); }), "Backend WireGuard desconocido: wireguard-nt");
}

// ---------------------------------------------------------------- stand-in wg

class NativeFakeWg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/wg")) GTEST_SKIP() << "wireguard-tools not installed";
    tools.add("wg", kFakeWg);
    // A route tool that always succeeds, so route calls are recorded but do nothing.
    tools.add("route", "exit 0");
    folder.write_server();
    fs::create_directories(state.path());
    touch("up");
  }
  void touch(const std::string& name) { state.write(name, ""); }
  std::vector<std::vector<std::string>> wg_calls(const std::string& verb) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : tools.calls("wg"))
      if (!c.empty() && c[0] == verb) out.push_back(c);
    return out;
  }
  // The pretend interface's peer lines, or empty before any peer was added.
  std::string peers() { return fs::exists(state / "peers") ? slurp(state / "peers") : ""; }
  // Every key file handed to the tool was private, and none is left behind.
  void expect_key_files_private_and_gone() {
    for (const auto& line : split_lines(fs::exists(state / "key_files") ? slurp(state / "key_files") : "")) {
      if (line.empty()) continue;
      auto parts = split(line, ' ');
      EXPECT_EQ(parts[0], "600") << line;
      EXPECT_FALSE(fs::exists(parts[1])) << parts[1];
    }
  }

  // Declared before state_env, which reads its path.
  TempDir state;
  ScopedEnv state_env{"FAKE_WG_STATE", state.path().string()};
  StandInTools tools;
  ServerFolder folder;
};

TEST_F(NativeFakeWg, NewPeerGoesLiveWithWgSet) {
  NativeBackend backend(folder.settings());
  ASSERT_TRUE(backend.is_running());
  log::Capture logs;
  auto rec = backend.add_client("movil");
  auto sets = wg_calls("set");
  // Argument positions: [1] is the interface, [3] the public key, [5] the preshared-key file and
  // [7] the allowed IPs.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0][1], "wg0");
  EXPECT_EQ(sets[0][3], rec.public_key);
  EXPECT_EQ(sets[0][7], "10.8.0.2/32");
  // The PSK travels in a temporary psk*.key file, not on the command line.
  EXPECT_TRUE(starts_with(fs::path(sets[0][5]).filename().string(), "psk"));
  EXPECT_TRUE(ends_with(sets[0][5], ".key"));
  // wg set worked, so no full sync was needed.
  EXPECT_TRUE(wg_calls("syncconf").empty());
  EXPECT_TRUE(backend.peer_en_marcha(rec.public_key));
  EXPECT_TRUE(peers().find(*parse(slurp(folder.server)).peers[0].get("PresharedKey")) != std::string::npos);
  expect_key_files_private_and_gone();
  // An empty text matches any warning, so this checks that no warning was logged at all.
  EXPECT_FALSE(logs.contains(log::Level::Warning, ""));
  EXPECT_TRUE(tools.calls("route").empty()) << "no route work on Linux";
}

TEST_F(NativeFakeWg, DroppedSetFallsBackToOneSyncconf) {
  touch("drop_set");
  NativeBackend backend(folder.settings());
  // With drop_set already in place, viejo's add uses one syncconf of its own. The count below
  // starts after it.
  backend.add_client("viejo");  // reaches the interface only through the fallback
  auto calls_before = tools.calls("wg").size();
  log::Capture logs;
  auto rec = backend.add_client("movil");
  auto all = tools.calls("wg");
  std::vector<std::string> verbs;
  // Key generation calls are left out; every other call is kept in order.
  for (std::size_t i = calls_before; i < all.size(); ++i) {
    const auto& c = all[i];
    if (c[0] == "genkey" || c[0] == "pubkey") continue;
    // A "show" with more than two arguments is a dump, which sets it apart from the bare running
    // check.
    verbs.push_back(c[0] == "show" && c.size() > 2 ? "show dump" : c[0]);
  }
  // running?, set, check, running?, exactly one syncconf, check again.
  EXPECT_EQ(verbs, (std::vector<std::string>{"show", "set", "show dump", "show", "syncconf", "show dump"}))
      << join(verbs, ", ");
  // Two syncconf calls in all, one for viejo and one for movil, so the fallback was not repeated.
  EXPECT_EQ(wg_calls("syncconf").size(), 2u);
  EXPECT_TRUE(backend.peer_en_marcha(rec.public_key));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "el peer no entro con 'wg set': se vuelca el .conf entero"));
  EXPECT_FALSE(logs.contains(log::Level::Error, "ni despues de volcar"));
  // What syncconf was given: the server file in its wg form, private key included, no markers.
  expect_key_files_private_and_gone();
  // syncconf rebuilt the peers from the whole file, so viejo's .2 is still present.
  EXPECT_NE(peers().find("10.8.0.2/32"), std::string::npos) << "the other peer stays";
}

TEST_F(NativeFakeWg, PeerStillMissingAfterSyncIsLoggedAsError) {
  touch("drop_set");
  touch("drop_sync");
  NativeBackend backend(folder.settings());
  log::Capture logs;
  // Both set and syncconf are dropped: add_client does not throw, it logs an error.
  backend.add_client("movil");
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "el cliente no esta en el tunel en marcha ni despues de volcar el .conf: no conectara "
                            "hasta reiniciar el servidor"));
  EXPECT_EQ(backend.list_clients(), std::vector<std::string>{"movil"}) << "the client stays created";
}

TEST_F(NativeFakeWg, RemovedPeerLeavesTheInterface) {
  NativeBackend backend(folder.settings());
  auto a = backend.add_client("a");
  auto b = backend.add_client("b");
  // The removal went through `wg set ... remove`, so no syncconf was needed.
  EXPECT_TRUE(backend.remove_client("a"));
  EXPECT_FALSE(backend.peer_en_marcha(a.public_key));
  EXPECT_TRUE(wg_calls("syncconf").empty());

  // From now on a remove changes nothing, so the backend has to notice the peer is still there.
  touch("drop_remove");
  log::Capture logs;
  EXPECT_TRUE(backend.remove_client("b"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "el peer no se fue con 'wg set': se vuelca el .conf"));
  // Exactly one syncconf, after which the peer is gone, so no error is logged.
  EXPECT_EQ(wg_calls("syncconf").size(), 1u);
  EXPECT_FALSE(backend.peer_en_marcha(b.public_key));
  EXPECT_FALSE(logs.contains(log::Level::Error, "sigue admitido"));
  expect_key_files_private_and_gone();
}

// The backend's clock stopped at one instant, so that the online window has a fixed edge.
class FixedClockBackend : public NativeBackend {
 public:
  // now_ is fixed at construction, and clock_now is the only behaviour changed.
  FixedClockBackend(const Settings& settings, std::int64_t now) : NativeBackend(settings), now_(now) {}

 protected:
  std::int64_t clock_now() const override { return now_; }

 private:
  std::int64_t now_;
};

TEST_F(NativeFakeWg, ConnectedClientsFromTheDump) {
  // An instant well before the real time: a backend that read the real clock would see every
  // handshake as far older than the window.
  const std::int64_t now = std::time(nullptr) - 100000;
  // A peer of the server file without a name, and one that only the interface knows (a removal
  // took it out of the file while the dump ran).
  const std::string unnamed = "VU5OQU1FRGtleTEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=";
  const std::string stranger = "U1RSQU5HRVJrZXkxMjM0NTY3ODkwMTIzNDU2Nzg5MDE=";
  // A peer without begin markers, at .99, so it has no name in the server file.
  folder.write_server(server_text() + "[Peer]\nPublicKey = " + unnamed + "\nAllowedIPs = 10.8.0.99/32\n");
  FixedClockBackend backend(folder.settings(), now);
  auto a = backend.add_client("a");
  auto b = backend.add_client("b");
  auto c = backend.add_client("c");
  // Dump lines carry the key, psk, endpoint, allowed IPs, handshake, received bytes, sent bytes
  // and keepalive. a at now-300 and b at now-301 put the online window's edge between them. b's
  // sent field is empty and c's handshake is zero. A seven-field line and an empty line must be
  // skipped.
  std::string dump_lines =
      a.public_key + "\tpsk\t203.0.113.5:4444\t10.8.0.2/32\t" + std::to_string(now - 300) + "\t1536\t2048\t25\n" +
      b.public_key + "\tpsk\t(none)\t10.8.0.3/32\t" + std::to_string(now - 301) + "\t0\t\toff\n" +
      c.public_key + "\tpsk\t(none)\t(none)\t0\t0\t0\toff\n" + "short\tline\t1\t2\t3\t4\t5\n" + "\n" + unnamed +
      "\t(none)\t198.51.100.7:1\t10.8.0.99/32\t" + std::to_string(now - 10) + "\t1023\t1024\toff\n" + stranger +
      "\t(none)\t198.51.100.8:1\t10.8.0.5/32\t" + std::to_string(now - 20) + "\t0\t0\toff\n";
  state.write("peers", dump_lines);
  // c was seen yesterday; a restart made wg forget it.
  json reg = json::parse(slurp(folder.clients / "clients.json"));
  // A handshake remembered from a day earlier, which the dump's zero must not erase.
  reg["c"]["last_handshake"] = now - 86400;
  folder.dir.write("clients/clients.json", reg.dump(2, ' ', true));

  auto rows = backend.connected_clients().rows;
  // Five rows: the three clients, the unnamed peer and the stranger. The short line and the empty
  // line are dropped.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_EQ(rows[0].remote_ip, "203.0.113.5:4444");
  EXPECT_EQ(rows[0].virtual_ip, "10.8.0.2");
  // 1536 and 2048 bytes become 1.5KiB and 2.0KiB.
  EXPECT_EQ(rows[0].bytes_received, "1.5KiB");
  EXPECT_EQ(rows[0].bytes_sent, "2.0KiB");
  // 300 seconds before now is still online; b, at 301, is not.
  EXPECT_TRUE(rows[0].connected);
  EXPECT_EQ(rows[1].name, "b");
  EXPECT_EQ(rows[1].remote_ip, "-");
  // The empty sent field reads as 0B.
  EXPECT_EQ(rows[1].bytes_sent, "0B");
  EXPECT_FALSE(rows[1].connected);
  EXPECT_EQ(rows[2].name, "c");
  // c's "(none)" allowed IPs become "-".
  EXPECT_EQ(rows[2].virtual_ip, "-");
  EXPECT_EQ(rows[2].last_handshake, 0);
  // Last Seen comes from the registry's remembered handshake, while last_handshake follows the
  // dump's 0.
  EXPECT_NE(rows[2].last_seen, "never");
  EXPECT_FALSE(rows[2].connected);
  // A peer without a name is shown by the first 8 characters of its key.
  EXPECT_EQ(rows[3].name, unnamed.substr(0, 8));
  EXPECT_TRUE(rows[3].connected);
  // A peer that only the interface knows still gets a row.
  EXPECT_EQ(rows[4].name, stranger.substr(0, 8));
  EXPECT_TRUE(rows[4].connected);
  EXPECT_NE(rows[4].last_seen, "never");

  reg = json::parse(slurp(folder.clients / "clients.json"));
  // Newer handshakes are written back to the registry.
  EXPECT_EQ(reg["a"]["last_handshake"], now - 300);
  // c's remembered handshake survives the dump's 0.
  EXPECT_EQ(reg["c"]["last_handshake"], now - 86400);
  // The unnamed peer is registered under its 8-character name.
  EXPECT_EQ(reg[unnamed.substr(0, 8)]["last_handshake"], now - 10);
  EXPECT_FALSE(reg.contains(stranger.substr(0, 8))) << "a peer outside the server file is never registered";
  EXPECT_EQ(reg["a"]["address"], "10.8.0.2") << "the rest of the entry stays";

  // Nothing newer: the registry is not rewritten.
  ino_t before = inode_of(folder.clients / "clients.json");
  backend.connected_clients();
  EXPECT_EQ(inode_of(folder.clients / "clients.json"), before);

  // Stopped: rows from the registry, with what was remembered.
  fs::remove(state / "up");
  // Four rows, from the registry's entries; the stranger was never registered.
  rows = backend.connected_clients().rows;
  ASSERT_EQ(rows.size(), 4u);
  // Sorted by name, so the capitalised key prefix comes before "a".
  EXPECT_EQ(rows[0].name, unnamed.substr(0, 8));
  EXPECT_EQ(rows[1].name, "a");
  // Stopped: last_handshake is 0 and the row is not connected, but Last Seen shows the remembered
  // value.
  EXPECT_EQ(rows[1].last_handshake, 0);
  EXPECT_FALSE(rows[1].connected);
  EXPECT_NE(rows[1].last_seen, "never");
}

// A name that is not UTF-8, from a server file edited by hand, becomes U+FFFD wherever it turns
// into JSON: the registry save and the status rows keep working.
TEST_F(NativeFakeWg, NameThatIsNoUtf8NeverBreaksTheJson) {
  const std::string key = "Tk9OVVRGOGtleTEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=";
  // The byte after "m" is not valid UTF-8 in this position.
  folder.write_server(server_text() + "### begin m\xf3vil\n[Peer]\nPublicKey = " + key +
                      "\nAllowedIPs = 10.8.0.7/32\n### end m\xf3vil\n");
  NativeBackend backend(folder.settings());
  for (int handshake : {1000, 2000}) {  // a handshake changes: the registry is rewritten each time
    state.write("peers", key + "\t(none)\t198.51.100.7:1\t10.8.0.7/32\t" + std::to_string(handshake) +
                             "\t1\t2\toff\n");
    ConnectedClients out;
    ASSERT_NO_THROW(out = backend.connected_clients());
    ASSERT_EQ(out.rows.size(), 1u);
    // The bad byte is replaced by U+FFFD, encoded as EF BF BD, in the row name.
    EXPECT_EQ(out.rows[0].name, "m\xEF\xBF\xBDvil");
    std::string status;
    ASSERT_NO_THROW(status = out.to_json().dump());
    EXPECT_NE(status.find("\"Name\":\"m\xEF\xBF\xBDvil\""), std::string::npos) << status;
    json reg = json::parse(slurp(folder.clients / "clients.json"));
    // The registry key carries the same replacement, so rows and registry agree.
    EXPECT_EQ(reg["m\xEF\xBF\xBDvil"]["last_handshake"], handshake);
  }
  // Rows and raw text built elsewhere take the same road.
  EXPECT_NO_THROW((ClientRow{"\xff", "\xc3", "-", "0B", "0B", "never", 0, false}.to_json().dump()));
  // The raw-text form becomes a JSON string with the same replacement.
  EXPECT_EQ((ConnectedClients{{}, std::string("a\xfe" "b")}.to_json().dump()), "\"a\xEF\xBF\xBD" "b\"");
}

// Under umask 000 the folders we create are still closed to others: the clients folder (private
// keys) and the server's folder are the owner's only.
TEST_F(NativeFakeWg, FoldersWeCreateAreNotOpenToOthers) {
  // Removed so that the backend must create the server's folder itself.
  fs::remove_all(folder.dir / "etc");
  // A folder two levels down, so the mode of the parent it creates can be checked apart from the
  // clients folder.
  folder.yaml["wireguard"]["configs_dir"] = (folder.dir / "data/clients").string();
  ::mode_t old = ::umask(0);
  {
    NativeBackend backend(folder.settings());
    // Writing the server file is what creates the server's folder.
    backend._save_server(parse(server_text()));
    backend.add_client("a");
  }
  ::umask(old);
  EXPECT_EQ(mode_of(folder.dir / "etc"), 0700u);
  EXPECT_EQ(mode_of(folder.dir / "data/clients"), 0700u);
  // Under umask 0 the intermediate folder still gets 0755; only the server and clients folders are
  // closed to others.
  EXPECT_EQ(mode_of(folder.dir / "data"), 0755u) << "a parent we made";
}

TEST_F(NativeFakeWg, RoutesCountPeersAndRunNothingOnLinux) {
  NativeBackend backend(folder.settings());
  for (const char* n : {"a", "b", "c"}) backend.add_client(n);
  // On Linux, asegurar_rutas counts the running peers without calling route.
  EXPECT_EQ(backend.asegurar_rutas(), 3);
  EXPECT_TRUE(tools.calls("route").empty());
  fs::remove(state / "up");
  // Once the interface is gone the count is 0.
  EXPECT_EQ(backend.asegurar_rutas(), 0);
  EXPECT_FALSE(backend.is_running());
}

// On macOS `wg` knows the interface by its utun name, and every peer applied live needs a route.
TEST_F(NativeFakeWg, MacOSUsesTheUtunNameAndPerPeerRoutes) {
  zelto::testing::PlatformScope mac(Platform::MacOS);
  // Restores the default name folder when the test leaves, even after a failed assertion, so later
  // tests do not see the temporary one.
  struct NameDirReset {
    ~NameDirReset() { tunnel::set_name_dir("/var/run/wireguard"); }
  } reset_name_dir;
  TempDir names;
  // wg0.name holds the utun name with a line feed, and wg_name reads utun7 from it.
  names.write("wg0.name", "utun7\n");
  tunnel::set_name_dir(names.path());
  NativeBackend backend(folder.settings());
  EXPECT_EQ(backend.wg_name(), "utun7");
  auto rec = backend.add_client("movil");
  auto sets = wg_calls("set");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0][1], "utun7");
  backend.add_client("otro");
  EXPECT_EQ(backend.asegurar_rutas(), 2);
  EXPECT_TRUE(backend.remove_client("movil"));
  std::vector<std::string> routes;
  for (const auto& c : tools.calls("route")) routes.push_back(join(c, " "));
  // One add for each add_client (.2 and .3), asegurar_rutas adds both again, and the removal
  // deletes the route of .2.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "-q -n add -inet 10.8.0.2/32 -interface utun7",
                        "-q -n add -inet 10.8.0.3/32 -interface utun7",
                        "-q -n add -inet 10.8.0.2/32 -interface utun7",
                        "-q -n add -inet 10.8.0.3/32 -interface utun7",
                        "-q -n delete -inet 10.8.0.2/32 -interface utun7",
                    }));
  EXPECT_FALSE(backend.peer_en_marcha(rec.public_key));
}

// A route tool that cannot even start is one more route failure: logged, never the client's.
TEST_F(NativeFakeWg, MacOSRouteToolThatCannotStartDoesNotFailTheClient) {
  zelto::testing::PlatformScope mac(Platform::MacOS);
  struct NameDirReset {
    ~NameDirReset() { tunnel::set_name_dir("/var/run/wireguard"); }
  } reset_name_dir;
  TempDir no_names;
  // An empty name folder gives no utun name, so the interface stays wg0, as the warnings below
  // show.
  tunnel::set_name_dir(no_names.path());
  {
    // A route script whose interpreter does not exist, so it cannot even start.
    std::ofstream broken(tools.dir() / "route", std::ios::trunc);
    broken << "#!/nonexistent/interpreter\n";
  }
  ::chmod((tools.dir() / "route").c_str(), 0755);
  NativeBackend backend(folder.settings());
  log::Capture logs;
  ClientRecord rec;
  ASSERT_NO_THROW(rec = backend.add_client("movil"));
  EXPECT_TRUE(backend.peer_en_marcha(rec.public_key));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo add la ruta de 10.8.0.2/32 por wg0: "));
  // The failed route does not lower the count of peers.
  EXPECT_EQ(backend.asegurar_rutas(), 1);
  bool removed = false;
  ASSERT_NO_THROW(removed = backend.remove_client("movil"));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo delete la ruta de 10.8.0.2/32 por wg0: "));
}

TEST_F(NativeFakeWg, DumpThatFailsFallsBackToTheRegistry) {
  NativeBackend backend(folder.settings());
  backend.add_client("a");
  // The prepended lines make only the dump fail; every other call runs as before.
  tools.add("wg", std::string("if [ \"$3\" = dump ]; then exit 1; fi\n") + kFakeWg);
  auto rows = backend.connected_clients().rows;
  ASSERT_EQ(rows.size(), 1u);
  // The address comes from the registry, and with no dump there is no remote address.
  EXPECT_EQ(rows[0].virtual_ip, "10.8.0.2");
  EXPECT_EQ(rows[0].remote_ip, "-");
}

}  // namespace
}  // namespace zelto::wireguard
