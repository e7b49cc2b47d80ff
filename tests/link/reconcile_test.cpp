// Rebuilding the machine's clients from the account's list, on the native backend with a
// stand-in `wg` and the form-post endpoints on loopback.
#include <gtest/gtest.h>

#include "common/log.h"
#include "link/zelto_manager.h"
#include "link_fixtures.h"
#include "wireguard/conf.h"

namespace zelto {
namespace {

using namespace zelto::link_testing;
using json = nlohmann::json;
using Lines = std::vector<std::string>;

// Every test starts from three clients, alfa, beta and gamma, added through the backend. That is
// why each remake reports "Borrados los 3 cliente(s)" before anything else.
class Reconcile : public ::testing::Test {
 protected:
  // ASSERT_NO_THROW here stops the test before its body runs if any of the three clients cannot be
  // added.
  void SetUp() override {
    for (const char* name : {"alfa", "beta", "gamma"}) ASSERT_NO_THROW(ctx().backend->add_client(name));
  }
  // The reference is to the context the bed owns, so a test can swap its backend in place, as
  // RouteCheckFailureIsALine does.
  NotifyContext& ctx() { return *bed.ctx; }
  // Parses the server file again on each call and returns peer names in file order, with an empty
  // string for a peer that has no name.
  std::vector<std::string> peers() {
    std::vector<std::string> out;
    for (const auto& p : wireguard::parse(bed.server_file()).peers) out.push_back(p.name.value_or(""));
    return out;
  }
  // Returns an empty string when no peer has that name or the peer has no PublicKey, so a
  // comparison against an old key never throws.
  std::string peer_key(const std::string& name) {
    auto cfg = wireguard::parse(bed.server_file());
    const auto* p = cfg.find_peer(name);
    return p ? p->get("PublicKey").value_or("") : "";
  }

  // Members are initialised in declaration order, so backend must stay above bed, which reads
  // backend.url() while it is being built.
  FormBackend& backend = fresh_form_backend();
  OrderBed bed{backend.url()};
};

// Passing no list at all is different from passing an empty list. Here there are no lines, the
// server file is unchanged byte for byte, and nothing is posted.
TEST_F(Reconcile, NoListTouchesNothing) {
  std::string before = bed.server_file();
  EXPECT_TRUE(sync_clients(ctx(), std::nullopt).empty());
  EXPECT_EQ(bed.server_file(), before);
  EXPECT_TRUE(backend.posts().empty());
}

// An empty list removes all three clients. It also removes a stray .conf left in the clients
// folder, which gets its own line naming the file. With no client to remake there is nothing to
// upload.
TEST_F(Reconcile, EmptyListRemovesEveryClientAndStrayFiles) {
  bed.data.write("clients/viejo.conf", "x");
  Lines lines = rehacer_clientes(ctx(), std::vector<std::string>{});
  EXPECT_EQ(lines, (Lines{"Borrados los 3 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                          "Borrada la configuracion huerfana 'viejo.conf'."}));
  EXPECT_TRUE(peers().empty());
  for (const char* name : {"alfa", "beta", "gamma", "viejo"}) EXPECT_FALSE(fs::exists(bed.conf(name))) << name;
  EXPECT_TRUE(backend.posts().empty());
}

// The old key and file are captured first so the test can show that alfa is generated again rather
// than kept. The "casa" argument reappears as vpn_name in the upload.
TEST_F(Reconcile, AccountClientsAreRemadeWithNewKeysAndUploaded) {
  std::string old_alfa = peer_key("alfa");
  std::string old_file = slurp(bed.conf("alfa"));
  Lines lines = sync_clients(ctx(), std::vector<std::string>{"alfa", "delta"}, "casa");
  EXPECT_EQ(lines, (Lines{"Borrados los 3 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                          "Cliente 'alfa' rehecho con claves nuevas; configuracion subida (OK).",
                          "Cliente 'delta' rehecho con claves nuevas; configuracion subida (OK)."}));
  EXPECT_EQ(peers(), (std::vector<std::string>{"alfa", "delta"}));
  EXPECT_NE(peer_key("alfa"), old_alfa);
  EXPECT_NE(slurp(bed.conf("alfa")), old_file);
  // There is one post per listed client, in list order. The file sent is the base64 of the
  // configuration now on disk, so the upload follows the rewrite.
  auto posts = backend.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["path"], "get-ovpn-file-notify/");
  EXPECT_EQ(posts[0]["fields"], pairs({{"name", "alfa"}, {"vpn_name", "casa"}, {"token", "device-token-1"}}));
  EXPECT_EQ(*base64_decode(posts[0]["files"][0]["content_b64"].get<std::string>()), slurp(bed.conf("alfa")));
  // Fields are an array of name/value pairs, so the first pair of the second post names delta.
  EXPECT_EQ(posts[1]["fields"][0], json::array({"name", "delta"}));
}

// The upload endpoint answers 500, which turns into "(ERROR)" on alfa's line. The name containing
// a slash is rejected, and its error becomes a line instead of stopping the remake.
TEST_F(Reconcile, FailedUploadsAndBadNamesBecomeLines) {
  backend.answer("get-ovpn-file-notify/", 500, "x");
  log::Capture logs;
  Lines lines = rehacer_clientes(ctx(), std::vector<std::string>{"alfa", "no/vale"});
  EXPECT_EQ(lines, (Lines{"Borrados los 3 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                          "Cliente 'alfa' rehecho con claves nuevas; configuracion subida (ERROR).",
                          "No se pudo rehacer el cliente 'no/vale': Nombre de cliente no valido: 'no/vale'"}));
}

// With the server down, clients are still remade in list order and the peers are written. No
// upload happens, and a closing line says delivery waits for the server to start.
TEST_F(Reconcile, ServerDownRemakesWithoutUploading) {
  bed.server_up(false);
  Lines lines = rehacer_clientes(ctx(), std::vector<std::string>{"alfa", "beta"});
  EXPECT_EQ(lines, (Lines{"Borrados los 3 cliente(s) que habia en el equipo: se rehacen desde la lista de la cuenta.",
                          "Cliente 'alfa' rehecho con claves nuevas.", "Cliente 'beta' rehecho con claves nuevas.",
                          "El servidor esta parado: las configuraciones se entregaran cuando arranque."}));
  EXPECT_TRUE(backend.posts().empty());
  EXPECT_EQ(peers(), (std::vector<std::string>{"alfa", "beta"}));
}

// Only .conf regular files count as orphans, so notes.txt, clients.json and a folder named
// dir.conf stay. The expected results are in alphabetical order: with only alfa listed, beta,
// gamma and old are all orphans.
TEST_F(Reconcile, OrphanFilesGoOtherFilesStay) {
  bed.data.write("clients/old.conf", "x");
  bed.data.write("clients/notes.txt", "keep");
  fs::create_directories(bed.data / "clients/dir.conf");
  EXPECT_EQ(_confs_huerfanas(ctx(), {"alfa", "beta", "gamma"}), std::vector<fs::path>{bed.conf("old")});
  EXPECT_EQ(_confs_huerfanas(ctx(), {"alfa"}),
            (std::vector<fs::path>{bed.conf("beta"), bed.conf("gamma"), bed.conf("old")}));
  bed.server_up(false);
  // The orphan line comes after the server-down notice, so it is the last line here.
  Lines lines = rehacer_clientes(ctx(), std::vector<std::string>{"alfa", "beta", "gamma"});
  EXPECT_EQ(lines.back(), "Borrada la configuracion huerfana 'old.conf'.");
  EXPECT_FALSE(fs::exists(bed.conf("old")));
  EXPECT_TRUE(fs::exists(bed.data / "clients/notes.txt"));
  EXPECT_TRUE(fs::exists(bed.data / "clients/clients.json"));
  EXPECT_TRUE(fs::is_directory(bed.data / "clients/dir.conf"));
}

// Each change to bed.yaml is followed by bed.rebuild() before the sweep is checked. A clients
// folder outside the data folder yields no orphans even though ajeno.conf is there.
TEST_F(Reconcile, ClientsFolderOutsideTheDataFolderIsNeverSwept) {
  TempDir shared;
  shared.write("ajeno.conf", "someone else's");
  bed.yaml["wireguard"]["configs_dir"] = shared.path().string();
  bed.rebuild();
  EXPECT_TRUE(_confs_huerfanas(ctx(), {}).empty());
  // Written with ".." it is not inside, even though it resolves there.
  bed.yaml["wireguard"]["configs_dir"] = (bed.data / "sub/../clients").string();
  bed.rebuild();
  EXPECT_TRUE(_confs_huerfanas(ctx(), {}).empty());
  // A trailing separator on the data folder does not matter.
  bed.yaml["data_dir"] = bed.data.path().string() + "/";
  bed.yaml["wireguard"]["configs_dir"] = (bed.data / "clients").string();
  bed.rebuild();
  // With the data folder written with a trailing slash, the clients folder still counts as inside.
  // Listing alfa and beta leaves only gamma as an orphan.
  EXPECT_EQ(_confs_huerfanas(ctx(), {"alfa", "beta"}), std::vector<fs::path>{bed.conf("gamma")});
  // A clients folder that does not exist.
  bed.yaml["wireguard"]["configs_dir"] = (bed.data / "nada").string();
  bed.rebuild();
  EXPECT_TRUE(_confs_huerfanas(ctx(), {}).empty());
  // After every setting above, the file in the outside folder is still there.
  EXPECT_TRUE(fs::exists(shared / "ajeno.conf"));
}

// Putting a folder where wg0.conf belongs makes the local listing fail. The result is a single
// line, alfa.conf is not deleted, and nothing is posted.
TEST_F(Reconcile, UnlistableMachineIsLeftAlone) {
  std::string before = bed.server_file();
  fs::rename(bed.data / "wg0.conf", bed.data / "wg0.saved");
  fs::create_directories(bed.data / "wg0.conf");  // a folder where the server file should be
  Lines lines = rehacer_clientes(ctx(), std::vector<std::string>{"alfa"});
  ASSERT_EQ(lines.size(), 1u);
  // rfind with start position 0 can only match at the front, so this is a starts-with check on the
  // line.
  EXPECT_EQ(lines[0].rfind("No se pudieron listar los clientes locales: ", 0), 0u) << lines[0];
  EXPECT_TRUE(fs::exists(bed.conf("alfa")));
  EXPECT_TRUE(backend.posts().empty());
}

// The subclass keeps the native backend but throws from the route check. The exception's message
// is appended after the fixed prefix in the last line.
TEST_F(Reconcile, RouteCheckFailureIsALine) {
  struct NoRoutes : wireguard::NativeBackend {
    using NativeBackend::NativeBackend;
    int asegurar_rutas() override { throw wireguard::WireGuardError("ip route fallo"); }
  };
  ctx().backend = std::make_shared<NoRoutes>(ctx().settings);
  // With the server down and an empty list nothing is uploaded, so the route failure line is the
  // final one.
  bed.server_up(false);
  Lines lines = rehacer_clientes(ctx(), std::vector<std::string>{});
  EXPECT_EQ(lines.back(), "No se pudieron revisar las rutas: ip route fallo");
}

}  // namespace
}  // namespace zelto
