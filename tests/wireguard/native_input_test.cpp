// Values from outside on their way into WireGuard files: settings, the relay's overrides, the
// server file and the echo services. Each must be one line of its expected shape; anything else
// fails the operation with a clear error before a single file is written.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/text.h"
#include "native_fixture.h"
#include "network/echo_fixture.h"
#include "wireguard/native.h"

namespace zelto::wireguard {
namespace {

using namespace zelto::wireguard::testing;
using zelto::testing::EchoServer;
using zelto::testing::ScopedEnv;
using zelto::testing::slurp;
using zelto::testing::TempDir;

// An echo answer that opens like an address but goes on over more lines, with an [Interface]
// section of its own, a PostUp command and a trailing comment mark. A client file that took it
// whole would gain a second interface that runs a command.
const std::string kHostile = "203.0.113.7\n\n[Interface]\nPostUp = touch /tmp/x\n#";

// Members are built in declaration order. The empty folder must exist before PATH is pointed at
// it, and PATH is swapped before any backend in a test can look for `wg`.
class NativeInput : public ::testing::Test {
 protected:
  TempDir empty;
  ScopedEnv path{"PATH", empty.path().string()};  // keys in-process
  ServerFolder folder;
};

// Any std::exception becomes its message. A call that throws nothing yields "(no error)", which
// matches none of the expected messages, so a missing refusal shows up as a plain mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// add_client refuses each case, and the checks after it prove the refusal came before any write:
// the server file is byte for byte as written, and the clients folder was never made.
TEST_F(NativeInput, RefusedValuesWriteNothing) {
  struct Case {
    const char* label;
    // Applied to the YAML before Settings is built from it, so each case changes only the one
    // value under test.
    std::function<void(YAML::Node&)> settings;
    WireGuardBackend::ClientOverrides overrides;
    std::string server;
    std::string message;
  };
  // Returns a setter for one wireguard key. The value is captured by copy because the setter runs
  // after wg has returned.
  auto wg = [](const char* key, const std::string& value) {
    return [=](YAML::Node& y) { y["wireguard"][key] = value; };
  };
  // For the cases that differ only in overrides or server text.
  auto none = [](YAML::Node&) {};
  // The last case hides its fault in the server file: "51820 # main" carries a trailing comment,
  // so the file's own ListenPort is checked just as outside values are.
  const Case cases[] = {
      {"endpoint host with a section of its own", wg("endpoint_host", "vpn.example.test\n[Interface]\nPostUp = id"), {},
       server_text(), "Direccion publica no valida para el Endpoint: 'vpn.example.test\\n[Interface]\\nPostUp = id'"},
      {"endpoint host with a port", wg("endpoint_host", "vpn.example.test:51820"), {}, server_text(),
       "Direccion publica no valida para el Endpoint: 'vpn.example.test:51820'"},
      {"endpoint host with a blank", wg("endpoint_host", "vpn example"), {}, server_text(),
       "Direccion publica no valida para el Endpoint"},
      {"DNS over two lines", wg("dns", "9.9.9.9\nPostUp = id"), {}, server_text(),
       "DNS no valido para los clientes: '9.9.9.9\\nPostUp = id'"},
      {"DNS empty item", wg("dns", "9.9.9.9,,1.1.1.1"), {}, server_text(), "DNS no valido para los clientes"},
      {"AllowedIPs over two lines", wg("client_allowed_ips", "0.0.0.0/0\r\n[Peer]"), {}, server_text(),
       "AllowedIPs no valido para los clientes: '0.0.0.0/0\\r\\n[Peer]'"},
      {"AllowedIPs prefix too long", wg("client_allowed_ips", "0.0.0.0/33"), {}, server_text(),
       "AllowedIPs no valido para los clientes"},
      {"keepalive too large", [](YAML::Node& y) { y["wireguard"]["keepalive"] = 70000; }, {}, server_text(),
       "wireguard.keepalive debe ser un numero entero entre 0 y 65535: 70000"},
      {"keepalive negative", [](YAML::Node& y) { y["wireguard"]["keepalive"] = -5; }, {}, server_text(),
       "wireguard.keepalive debe ser un numero entero entre 0 y 65535: -5"},
      {"relay endpoint over two lines", none, {"relay.example.test:51000\nPostUp = id", std::nullopt}, server_text(),
       "Endpoint no valido: 'relay.example.test:51000\\nPostUp = id'"},
      {"relay endpoint without a port", none, {"relay.example.test", std::nullopt}, server_text(),
       "Endpoint no valido: 'relay.example.test'"},
      {"relay MTU zero", none, {"relay.example.test:51000", 0}, server_text(), "MTU no valido: 0"},
      {"listen port of the server file", none, {}, "[Interface]\nPrivateKey = " + std::string(kServerPrivate) +
       "\nAddress = 10.8.0.1/24\nListenPort = 51820 # main\n", "ListenPort no valido en el .conf del servidor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh folder per case, so files one case leaves behind cannot shape the next.
    ServerFolder f;
    c.settings(f.yaml);
    f.write_server(c.server);
    NativeBackend backend(f.settings());
    backend.set_client_overrides(c.overrides);
    // Compared by prefix, so a case may give only the start of the message; the blank host case,
    // for example, stops before the quoted value. If the error is shorter than the expected text,
    // substr returns it whole and the comparison fails.
    EXPECT_EQ(error_of([&] { backend.add_client("movil"); }).substr(0, c.message.size()), c.message);
    EXPECT_EQ(slurp(f.server), c.server) << "server file changed";
    EXPECT_FALSE(fs::exists(f.clients)) << "clients folder written";
  }
}

TEST_F(NativeInput, AcceptedShapes) {
  folder.write_server();
  // The blanks around the address are trimmed and the IPv6 host is bracketed, which gives
  // "[fd00::1]:51820" below.
  folder.yaml["wireguard"]["endpoint_host"] = " fd00::1 ";
  // A hostname item and uneven blanks after the commas are accepted and copied into the client
  // file unchanged.
  folder.yaml["wireguard"]["dns"] = "1.1.1.1, 2606:4700:4700::1111,corp.example";
  folder.yaml["wireguard"]["client_allowed_ips"] = "10.8.0.0/24, fd00::/64, 192.0.2.1";
  // Zero is the bottom of the 0..65535 range; it is written as "PersistentKeepalive = 0", not
  // dropped.
  folder.yaml["wireguard"]["keepalive"] = 0;
  NativeBackend backend(folder.settings());
  backend.add_client("v6");
  std::string text = slurp(folder.client_file("v6"));
  EXPECT_NE(text.find("\nEndpoint = [fd00::1]:51820\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nDNS = 1.1.1.1, 2606:4700:4700::1111,corp.example\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPersistentKeepalive = 0\n"), std::string::npos) << text;

  // The relay endpoint comes already bracketed and with its port. MTU 1280 lands only in clients
  // added from now on.
  backend.set_client_overrides({"[fd00::2]:51000", 1280});
  backend.add_client("relayed");
  text = slurp(folder.client_file("relayed"));
  EXPECT_NE(text.find("\nMTU = 1280\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEndpoint = [fd00::2]:51000\n"), std::string::npos) << text;
}

// A hostile echo service answers with a whole section of its own: it never reaches a client
// file; the next service is asked, and without one the endpoint stays the placeholder.
TEST_F(NativeInput, HostileEchoAnswerNeverReachesAClientFile) {
  // Without python3 the echo servers below cannot run, so the test is skipped rather than failed.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  EchoServer hostile(kHostile), honest("198.51.100.2");
  folder.write_server();
  // Without endpoint_host the backend has to ask the public-address services.
  folder.yaml["wireguard"].remove("endpoint_host");
  auto services = [&](std::vector<std::string> urls) {
    // Replaces the whole list with a fresh sequence, which drops the fixture's dead loopback
    // entry, so only the given URLs are asked.
    folder.yaml["network"]["public_ip_services"] = YAML::Node(YAML::NodeType::Sequence);
    for (const auto& u : urls) folder.yaml["network"]["public_ip_services"].push_back(u);
  };

  services({hostile.url("/json?format=json"), hostile.url("/text")});
  NativeBackend alone(folder.settings());
  alone.add_client("a");
  std::string text = slurp(folder.client_file("a"));
  EXPECT_EQ(text.find("PostUp"), std::string::npos) << text;
  // The search starts at 1 because the client file itself begins with "[Interface]" at position 0;
  // only a second one could come from the echo answer.
  EXPECT_EQ(text.find("[Interface]", 1), std::string::npos) << text;
  // Both answers are refused and there is no third service, so the endpoint keeps the PUBLIC_IP
  // placeholder with the server's port.
  EXPECT_NE(text.find("\nEndpoint = PUBLIC_IP:51820\n"), std::string::npos) << text;
  EXPECT_EQ(hostile.hits().size(), 2u) << "both answers were asked for and refused";

  // The hostile service comes first, so its refusal must lead on to the honest one rather than end
  // the search.
  services({hostile.url("/text"), honest.url("/text")});
  NativeBackend backend(folder.settings());
  backend.add_client("b");
  text = slurp(folder.client_file("b"));
  EXPECT_NE(text.find("\nEndpoint = 198.51.100.2:51820\n"), std::string::npos) << text;
  // Two peers, a and b: a refused answer never stopped a client from being added.
  EXPECT_EQ(parse(slurp(folder.server)).peers.size(), 2u);
}

// The relay sets its overrides together with its own edit of the server file, under the files
// lock: an add_client waiting for that lock must use the overrides as they are once it has it.
TEST_F(NativeInput, OverridesAreReadUnderTheLock) {
  folder.write_server();
  NativeBackend backend(folder.settings());
  std::thread adder;
  {
    // The test holds the lock, so add_client in the thread below blocks until this scope ends.
    auto lock = backend.lock_files();
    adder = std::thread([&] { backend.add_client("movil"); });
    // Give the adder time to reach the lock; were it slower, it reads the overrides later still.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set while the lock is still held. The adder can only write these values if it reads the
    // overrides after it gets the lock.
    backend.set_client_overrides({"relay.example.test:51000", 1340});
  }
  adder.join();
  std::string text = slurp(folder.client_file("movil"));
  EXPECT_NE(text.find("\nEndpoint = relay.example.test:51000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMTU = 1340\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelto::wireguard
