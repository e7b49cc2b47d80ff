// Orders against a real WireGuard server: a server namespace (wireguard-go via wg-quick, the
// form-post endpoints on its loopback) and a client namespace that brings up the uploaded file.
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "link/zelto_manager.h"
#include "link_fixtures.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"

namespace zelto {
namespace {

using namespace zelto::link_testing;
using zelto::testing::add_veth;
using zelto::testing::EnterNetNs;
using zelto::testing::NetNs;
using zelto::testing::unique_name;
using zelto::testing::WgQuick;
using json = nlohmann::json;

// Guard for one wg-quick interface: it runs "down" only if "up" succeeded. It holds references, so
// it must be declared after the WgQuick and NetNs it uses, which makes it destroyed before them.
struct Up {
  const WgQuick& wq;
  const NetNs& ns;
  fs::path conf;
  bool up = false;
  bool bring_up() {
    auto r = wq.run(ns, "up", conf);
    up = r.ok();
    // ADD_FAILURE records the error without stopping the test. The caller's ASSERT_TRUE does the
    // stopping.
    if (!up) ADD_FAILURE() << "wg-quick up " << conf << ": " << r.err << r.out;
    return up;
  }
  ~Up() {
    if (up) wq.run(ns, "down", conf);
  }
};

// Latest handshake of a peer on the live interface; -1 when the peer is not there.
std::int64_t live_handshake(const NetNs& ns, const std::string& interface, const std::string& public_key) {
  // In `wg show <if> dump`, the first line describes the interface itself. Each peer line has
  // eight tab-separated fields, with the public key in field 0 and the latest handshake time in
  // field 4, where 0 means no handshake yet.
  auto lines = split_lines(ns.exec({"wg", "show", interface, "dump"}).out);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    if (f.size() >= 8 && f[0] == public_key) return parse_int(f[4]).value_or(0);
  }
  return -1;
}

TEST(OrdersBed, AddRemadeUploadHandshakeDelete) {
  ZELTO_REQUIRE_ROOT();
  NetNs srv("ordsrv"), cli("ordcli");
  // A veth pair joins the two namespaces; the server is reached at 192.0.2.1.
  add_veth(srv, "os0", "192.0.2.1/24", cli, "oc0", "192.0.2.2/24");
  FormBackend backend(nullptr, &srv);

  TempDir dir;
  const std::string server_if = unique_name("ords");
  const std::string client = "movil";
  const fs::path server_conf = dir / "srv" / (server_if + ".conf");
  // A fresh private key per run, in a file of mode 0600.
  dir.write("srv/" + server_if + ".conf",
            "[Interface]\nPrivateKey = " + wireguard::genkey() + "\nAddress = 10.8.0.1/24\nListenPort = 51824\n", 0600);
  YAML::Node yaml;
  yaml["data_dir"] = dir.path().string();
  yaml["backend"]["url"] = backend.url();
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["interface"] = server_if;
  yaml["wireguard"]["server_conf"] = server_conf.string();
  yaml["wireguard"]["configs_dir"] = (dir / "clients").string();
  yaml["wireguard"]["endpoint_host"] = "192.0.2.1";
  yaml["wireguard"]["client_allowed_ips"] = "10.8.0.0/24";
  yaml["wireguard"]["dns"] = "192.0.2.53";
  NotifyContext ctx;
  ctx.settings = Settings(yaml);
  ctx.device_token = "device-token-1";
  // The native backend works on the live interface named in the settings.
  ctx.backend = std::make_shared<wireguard::NativeBackend>(ctx.settings);

  WgQuick wq;
  Up server{wq, srv, server_conf};
  ASSERT_TRUE(server.bring_up());

  std::string first_key;
  {
    // Entering the server namespace lets the backend's `wg` calls reach the interface there.
    // Leaving the block returns to the original namespace.
    EnterNetNs in(srv);
    ASSERT_EQ(handle_message(ctx, {{"mode", "add"}, {"name", client}, {"token", "order-token"}}), "OK");
    first_key = trim(wireguard::parse(slurp(server_conf)).find_peer(client)->get("PublicKey").value_or(""));
  }
  // A handshake value of 0 means the peer sits on the live interface but has never handshaken. It
  // was added without restarting the interface.
  EXPECT_EQ(live_handshake(srv, server_if, first_key), 0) << "peer live without a restart";
  ASSERT_EQ(backend.posts().size(), 1u);
  EXPECT_EQ(backend.posts()[0]["fields"], pairs({{"token", "order-token"}, {"name", client}, {"comment", ""}}));

  // The file on disk no longer pairs: the url order remakes the client and uploads the new file.
  fs::path conf = dir / "clients" / (client + ".conf");
  std::string text = slurp(conf);
  std::string old_private = *wireguard::parse(text).get("PrivateKey");
  // A fresh private key makes the client file stop matching the server's peer.
  dir.write("clients/" + client + ".conf", replace_all(text, old_private, wireguard::genkey()), 0600);
  {
    EnterNetNs in(srv);
    ASSERT_EQ(handle_message(ctx, {{"mode", "url"}, {"name", client}, {"vpn_name", "casa"}}), "OK");
  }
  auto posts = backend.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["path"], "get-ovpn-file-notify/");
  std::string uploaded = *base64_decode(posts[1]["files"][0]["content_b64"].get<std::string>());
  EXPECT_EQ(uploaded, slurp(conf));
  std::string new_key = wireguard::pubkey(*wireguard::parse(uploaded).get("PrivateKey"));
  EXPECT_NE(new_key, first_key);
  // Remaking the client swaps the peers on the live interface: the old key is gone and the new one
  // is present.
  EXPECT_EQ(live_handshake(srv, server_if, first_key), -1) << "the old peer left the live interface";
  EXPECT_EQ(live_handshake(srv, server_if, new_key), 0);

  // The uploaded file, as the user's app would get it, connects.
  const std::string client_if = unique_name("ordc");
  fs::path client_conf = dir.write("app/" + client_if + ".conf", uploaded, 0600);
  Up app{wq, cli, client_conf};
  ASSERT_TRUE(app.bring_up());
  // Any UDP packet into the tunnel makes the client start a handshake with the server.
  cli.exec({"bash", "-c", "echo hola > /dev/udp/10.8.0.1/9"});
  // A handshake time above 0 proves that the uploaded file really connects.
  EXPECT_TRUE(wait_until([&] { return live_handshake(srv, server_if, new_key) > 0; }, 20));

  {
    EnterNetNs in(srv);
    ASSERT_EQ(handle_message(ctx, {{"mode", "delete"}, {"name", client}}), "OK");
  }
  EXPECT_EQ(live_handshake(srv, server_if, new_key), -1) << "the peer left the live interface";
  EXPECT_FALSE(fs::exists(conf));
  // The delete order carried no token, so the device token is posted.
  EXPECT_EQ(backend.posts().back()["fields"], pairs({{"token", "device-token-1"}, {"name", client}}));
}

}  // namespace
}  // namespace zelto
