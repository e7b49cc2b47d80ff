// Orders of the command channel run against the native backend on temporary files (stand-in
// `wg`), the form-post endpoints and a mail server on loopback.
#include <gtest/gtest.h>

#include <ctime>

#include "common/log.h"
#include "link/zelto_manager.h"
#include "link_fixtures.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"

namespace zelto {
namespace {

using namespace zelto::link_testing;
using json = nlohmann::json;
using zelto::testing::ScopedEnv;

// Local date `days` from now in YYYY-MM-DD, the format of the registry's "expires". The 16-byte
// buffer fits the 10 characters and the NUL.
std::string today_plus(int days) {
  std::time_t t = std::time(nullptr) + std::time_t(days) * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string file_key(const fs::path& conf, const char* key) {
  return trim(wireguard::parse(slurp(conf)).get(key).value_or(""));
}

// `backend` is declared before `bed` because the bed is built from its URL.
class Orders : public ::testing::Test {
 protected:
  FormBackend& backend = fresh_form_backend();
  OrderBed bed{backend.url()};
  NotifyContext& ctx() { return *bed.ctx; }
  std::string run(const json& order) { return handle_message(ctx(), order); }
  // The order history is kept in ctx state under "commands"; an empty array means none was
  // recorded.
  json history() { return ctx().state.get("commands").value_or(nlohmann::ordered_json::array()); }
  json posts_to(const std::string& path) {
    json out = json::array();
    for (const auto& p : backend.posts())
      if (p["path"] == path) out.push_back(p);
    return out;
  }
  std::string peer_key(const std::string& name) {
    auto cfg = wireguard::parse(bed.server_file());
    const auto* p = cfg.find_peer(name);
    // Returns an empty string when the server file has no peer with that name.
    return p ? trim(p->get("PublicKey").value_or("")) : "";
  }
};

TEST_F(Orders, AddPostsFieldsInOrderWithTheOrdersToken) {
  log::Capture logs;
  json order = {{"mode", "add"},       {"name", "movil"},     {"token", "order-token"}, {"client_type", "phone"},
                {"password", nullptr}, {"last_name", "Ruiz"}, {"first_name", "Ana"},    {"email", "ana@example.test"}};
  // The posted fields follow a fixed order whatever the order's JSON holds. A missing comment is
  // posted as "" and the null password is left out.
  EXPECT_EQ(run(order), "OK");
  auto posts = posts_to("add-user-notify/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0]["fields"], pairs({{"token", "order-token"},
                                       {"name", "movil"},
                                       {"comment", ""},
                                       {"client_type", "phone"},
                                       {"first_name", "Ana"},
                                       {"last_name", "Ruiz"},
                                       {"email", "ana@example.test"}}));
  EXPECT_TRUE(fs::exists(bed.conf("movil")));
  EXPECT_FALSE(peer_key("movil").empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] cliente 'movil' creado (10.8.0.2)"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] add-user-notify -> OK"));
  // History keeps only mode, name and result; the token, email and other fields are not stored.
  EXPECT_EQ(history(), json::array({{{"mode", "add"}, {"name", "movil"}, {"result", "OK"}}}));
}

TEST_F(Orders, AddAndDeleteWithoutTokenUseTheDeviceToken) {
  // Without a "token" member, add and delete post the device token from ctx.
  EXPECT_EQ(run({{"mode", "add"}, {"name", "tablet"}, {"comment", "sala"}}), "OK");
  EXPECT_EQ(posts_to("add-user-notify/")[0]["fields"],
            pairs({{"token", "device-token-1"}, {"name", "tablet"}, {"comment", "sala"}}));
  log::Capture logs;
  EXPECT_EQ(run({{"mode", "delete"}, {"name", "tablet"}}), "OK");
  EXPECT_EQ(posts_to("remove-user-notify/")[0]["fields"], pairs({{"token", "device-token-1"}, {"name", "tablet"}}));
  EXPECT_FALSE(fs::exists(bed.conf("tablet")));
  EXPECT_TRUE(peer_key("tablet").empty());
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] cliente 'tablet' borrado -> OK"));

  EXPECT_EQ(run({{"mode", "add"}, {"name", "pc"}}), "OK");
  EXPECT_EQ(run({{"mode", "delete"}, {"name", "pc"}, {"token", "t-2"}}), "OK");
  EXPECT_EQ(posts_to("remove-user-notify/")[1]["fields"], pairs({{"token", "t-2"}, {"name", "pc"}}));
}

TEST_F(Orders, DaysExpirationTable) {
  struct Case {
    const char* name;
    std::optional<json> days;  // none: the member is missing
    int want;
  };
  // A positive integer, or a numeric string with spaces trimmed, is used as given. Floats
  // truncate, so 7.9 gives 7 and 0.4 gives 0. Zero, non-numeric text ("30 days", "abc"), booleans,
  // null, arrays and a missing member all fall back to 365.
  const Case cases[] = {
      {"d1", json("30"), 30},  {"d2", json("30 days"), 365}, {"d3", json(0), 365},       {"d4", json(nullptr), 365},
      {"d5", std::nullopt, 365}, {"d6", json(7), 7},         {"d7", json(7.9), 7},       {"d8", json(""), 365},
      {"d9", json(false), 365}, {"d10", json(" 12 "), 12},   {"d11", json("0"), 365},    {"d12", json(0.4), 365},
      {"d13", json("abc"), 365}, {"d14", json::array(), 365},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json order = {{"mode", "add"}, {"name", c.name}};
    if (c.days) order["days_expiration"] = *c.days;
    ASSERT_EQ(run(order), "OK");
    json registry = json::parse(slurp(bed.data / "clients/clients.json"));
    EXPECT_EQ(registry[c.name]["expires"], today_plus(c.want));
  }
}

TEST_F(Orders, AddWhosePostFailsKeepsTheClientAndSendsNoMail) {
  TestCa ca;
  MailServer mail("plain", ca);
  bed.yaml["smtp"] = YAML::Load("{host: 127.0.0.1, use_tls: false, from: z@example.test}");
  bed.yaml["smtp"]["port"] = mail.port;
  // rebuild rereads the edited YAML into the context, so the SMTP settings take effect.
  bed.rebuild();
  // The add fails both with status 500 and with body "OK\n": only an exact "OK" counts as success.
  for (auto [status, body] : {std::pair{500, std::string("boom")}, std::pair{200, std::string("OK\n")}}) {
    backend.answer("add-user-notify/", status, body);
    std::string name = "movil" + std::to_string(status);
    log::Capture logs;
    EXPECT_EQ(run({{"mode", "add"}, {"name", name}, {"email", "ana@example.test"}}), "ERROR");
    // The client file and its peer stay on the server even though the report failed.
    EXPECT_TRUE(fs::exists(bed.conf(name)));
    EXPECT_FALSE(peer_key(name).empty());
    EXPECT_EQ(history().back()["result"], "ERROR");
  }
  EXPECT_TRUE(mail.mails().empty());
  // The mail server received no command, so a failed post stops the order before mailing.
  EXPECT_TRUE(mail.commands().empty());
}

TEST_F(Orders, AddMailsTheFileWithTheBackendsSubject) {
  TestCa ca;
  MailServer mail("plain", ca);
  bed.yaml["smtp"] = YAML::Load("{host: 127.0.0.1, use_tls: false, from: z@example.test}");
  bed.yaml["smtp"]["port"] = mail.port;
  bed.rebuild();
  json order = {{"mode", "add"},
                {"name", "movil"},
                {"email", "ana@example.test"},
                {"user", "aNA"},
                {"vpn_name", "casa"},
                {"LANG", "en"},
                {"index_content", {{"emails", {{"new_client_certificate", "Your new access"}}}}}};
  // The backend's subject gets the client name appended in quotes: "Your new access" becomes "Your
  // new access \"movil\"". LANG "en" picks the English body, and user "aNA" is greeted as "Ana".
  EXPECT_EQ(run(order), "OK");
  auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "Your new access \"movil\"");
  EXPECT_EQ(mails[0]["rcpt_tos"], json::array({"ana@example.test"}));
  const json& s = mails[0]["structure"];
  EXPECT_NE(base64_decode(s[3]["payload_b64"].get<std::string>())->find("<p>Hi Ana,</p>"), std::string::npos);
  EXPECT_EQ(s[4]["filename"], "movil.conf");
  EXPECT_EQ(*base64_decode(s[4]["payload_b64"].get<std::string>()), slurp(bed.conf("movil")));

  // A subject with a line break fails the order after the client was made and reported.
  order["name"] = "tablet";
  order["index_content"]["emails"]["new_client_certificate"] = "Hola\r\nBcc: x@evil.test";
  log::Capture logs;
  EXPECT_EQ(run(order), "ERROR");
  EXPECT_TRUE(logs.contains(log::Level::Error, "[ordenes] 'add' fallo: "));
  EXPECT_EQ(mail.mails().size(), 1u);
  EXPECT_EQ(posts_to("add-user-notify/").size(), 2u);
}

TEST_F(Orders, UrlWhileTheServerIsDown) {
  ASSERT_EQ(run({{"mode", "add"}, {"name", "movil"}}), "OK");
  bed.server_up(false);
  log::Capture logs;
  // With the server stopped, url refuses before uploading and logs exactly one error.
  EXPECT_EQ(run({{"mode", "url"}, {"name", "movil"}}), "ERROR");
  EXPECT_TRUE(posts_to("get-ovpn-file-notify/").empty());
  auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Error);
  EXPECT_EQ(entries[0].message,
            "[ordenes] 'url' fallo: El servidor esta parado: no se entrega la configuracion de 'movil' hasta que "
            "arranque.");
}

TEST_F(Orders, UrlUploadsTheFileWithTheDeviceToken) {
  ASSERT_EQ(run({{"mode", "add"}, {"name", "movil"}}), "OK");
  std::string before = slurp(bed.conf("movil"));
  log::Capture logs;
  EXPECT_EQ(run({{"mode", "url"}, {"name", "movil"}, {"vpn_name", "casa"}, {"token", "order-token"}}), "OK");
  auto posts = posts_to("get-ovpn-file-notify/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["content_type"], "multipart/form-data");
  // url always posts the device token, even when the order carries its own. This differs from add
  // and delete.
  EXPECT_EQ(posts[0]["fields"], pairs({{"name", "movil"}, {"vpn_name", "casa"}, {"token", "device-token-1"}}));
  ASSERT_EQ(posts[0]["files"].size(), 1u);
  EXPECT_EQ(posts[0]["files"][0]["field"], "file");
  EXPECT_EQ(posts[0]["files"][0]["filename"], "movil.conf");
  EXPECT_EQ(*base64_decode(posts[0]["files"][0]["content_b64"].get<std::string>()), before);
  EXPECT_EQ(slurp(bed.conf("movil")), before);  // it paired: not remade
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] conf de 'movil' subida -> OK"));

  // Without vpn_name the field is empty text.
  EXPECT_EQ(run({{"mode", "url"}, {"name", "movil"}}), "OK");
  // Fields are name/value pairs, so [1] is the vpn_name pair, sent as "" when the order lacks it.
  EXPECT_EQ(posts_to("get-ovpn-file-notify/")[1]["fields"][1], json::array({"vpn_name", ""}));
}

TEST_F(Orders, UrlOfAFileThatNoLongerPairsRemakesTheClientThenUploads) {
  ASSERT_EQ(run({{"mode", "add"}, {"name", "movil"}}), "OK");
  std::string old_peer = peer_key("movil");
  // A file from an earlier generation: another private key.
  std::string text = slurp(bed.conf("movil"));
  // Swapping the private key leaves a file whose public key no longer matches the server's peer.
  std::string old_private = file_key(bed.conf("movil"), "PrivateKey");
  text = replace_all(text, old_private, wireguard::genkey());
  bed.data.write("clients/movil.conf", text, 0600);

  log::Capture logs;
  EXPECT_EQ(run({{"mode", "url"}, {"name", "movil"}}), "OK");
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] la conf de 'movil' no hace pareja con su peer: se rehace"));
  std::string new_peer = peer_key("movil");
  EXPECT_NE(new_peer, old_peer);
  // After remaking, the file's private key derives the server's new peer key.
  EXPECT_EQ(wireguard::pubkey(file_key(bed.conf("movil"), "PrivateKey")), new_peer);
  auto posts = posts_to("get-ovpn-file-notify/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(*base64_decode(posts[0]["files"][0]["content_b64"].get<std::string>()), slurp(bed.conf("movil")));
}

TEST_F(Orders, NamesThatCouldSteerAPathAreRefused) {
  fs::path outside = bed.data.path().parent_path() / "x.conf";
  // Names with path separators, "..", or a newline are refused in every mode, before any file,
  // peer or post is made.
  for (const char* name : {"../../etc/x", "../x", "a/b", "..", "a\nb"}) {
    SCOPED_TRACE(name);
    for (const char* mode : {"url", "cert", "add", "delete"}) {
      log::Capture logs;
      EXPECT_EQ(run({{"mode", mode}, {"name", name}}), "ERROR");
      EXPECT_TRUE(logs.contains(log::Level::Error, "Nombre de cliente no valido"));
    }
  }
  EXPECT_TRUE(backend.posts().empty());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(wireguard::parse(bed.server_file()).peers.empty());
}

TEST_F(Orders, MissingNameFailsTheOrder) {
  log::Capture logs;
  EXPECT_EQ(run({{"mode", "add"}}), "ERROR");
  EXPECT_TRUE(logs.contains(log::Level::Error, "[ordenes] 'add' fallo: "));
  // A missing name is recorded in the history as null together with the failed result.
  EXPECT_EQ(history().back(), (json{{"mode", "add"}, {"name", nullptr}, {"result", "ERROR"}}));
}

TEST_F(Orders, CertWithAndWithoutMail) {
  TestCa ca;
  MailServer mail("plain", ca);
  ASSERT_EQ(run({{"mode", "add"}, {"name", "movil"}}), "OK");

  // No mail server: uploaded as for url.
  log::Capture logs;
  // Without SMTP settings, cert falls back to uploading the file as url does.
  EXPECT_EQ(run({{"mode", "cert"}, {"name", "movil"}, {"email", "ana@example.test"}}), "OK");
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] sin SMTP: se sube la conf de 'movil' al backend"));
  EXPECT_EQ(posts_to("get-ovpn-file-notify/").size(), 1u);

  bed.yaml["smtp"] = YAML::Load("{host: 127.0.0.1, use_tls: false, from: z@example.test}");
  bed.yaml["smtp"]["port"] = mail.port;
  bed.rebuild();
  // Mail server and e-mail: mailed, nothing posted, even with the server down.
  bed.server_up(false);
  // With SMTP and an e-mail address, the file is mailed and nothing is posted, even while the
  // server is stopped. The subject is the Spanish "cert" one because the order has no LANG.
  EXPECT_EQ(run({{"mode", "cert"}, {"name", "movil"}, {"email", "ana@example.test"}, {"user", "ana"}}), "OK");
  auto mails = mail.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "Configuracion del cliente VPN \"movil\"");
  EXPECT_EQ(*base64_decode(mails[0]["structure"][4]["payload_b64"].get<std::string>()), slurp(bed.conf("movil")));
  EXPECT_EQ(posts_to("get-ovpn-file-notify/").size(), 1u);

  // Mail server but no e-mail: an upload, which refuses while the server is down.
  EXPECT_EQ(run({{"mode", "cert"}, {"name", "movil"}}), "ERROR");
  // An empty e-mail counts as none, so the file is uploaded once the server is back.
  bed.server_up(true);
  EXPECT_EQ(run({{"mode", "cert"}, {"name", "movil"}, {"email", ""}}), "OK");
  EXPECT_EQ(posts_to("get-ovpn-file-notify/").size(), 2u);

  // The mail server refuses: the order fails.
  mail.process->stop();
  // With the mail process stopped, sending fails and so does the order.
  EXPECT_EQ(run({{"mode", "cert"}, {"name", "movil"}, {"email", "ana@example.test"}}), "ERROR");
}

TEST_F(Orders, PortOrdersTable) {
  const std::string ports =
      "- Name: VPN\n  Port: 51820\n  Protocol: UDP\n  Active: false\n"
      "- Name: SSH\n  Port: 22\n  Protocol: TCP\n  Active: true\n";
  struct Case {
    json order;
    std::string action, port;
    bool active;
  };
  // The ssh_active and vpn_active flags follow truthiness ("yes" and 1 mean ON; false and {} mean
  // OFF) and are posted as ON or OFF. An explicit action is posted verbatim ("on", "Off") but
  // still sets the file's Active flag and the log's ON/OFF. Without flags, the port defaults to
  // VPN and the action to OFF.
  const Case cases[] = {
      {{{"mode", "port"}, {"ssh_active", false}}, "OFF", "SSH", false},
      {{{"mode", "port"}, {"ssh_active", "yes"}, {"token", "t-9"}}, "ON", "SSH", true},
      {{{"mode", "port"}, {"vpn_active", 1}}, "ON", "VPN", true},
      {{{"mode", "port"}, {"vpn_active", json::object()}}, "OFF", "VPN", false},
      {{{"mode", "port"}, {"port", "VPN"}, {"action", "on"}}, "on", "VPN", true},
      {{{"mode", "port"}, {"action", "Off"}}, "Off", "VPN", false},
      {{{"mode", "port"}, {"port", "SSH"}}, "OFF", "SSH", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.dump());
    // The previous row changed Active, so the file is rewritten before each row.
    bed.data.write("UPNP_conf.yaml", ports);
    log::Capture logs;
    EXPECT_EQ(run(c.order), "OK");
    json post = posts_to("on-function-notify/").back();
    std::string token = c.order.contains("token") ? "t-9" : "device-token-1";
    EXPECT_EQ(post["fields"], pairs({{"token", token}, {"action", c.action}, {"port", c.port}}));
    YAML::Node file = YAML::LoadFile((bed.data / "UPNP_conf.yaml").string());
    for (const auto& e : file)
      if (e["Name"].as<std::string>() == c.port) {
        EXPECT_EQ(e["Active"].as<bool>(), c.active);
      }
    EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] puerto " + c.port + " -> " + (c.active ? "ON" : "OFF") +
                                                    " (OK)"));
  }
}

TEST_F(Orders, PortFileChangesOnlyWhenThePostSaysOk) {
  const std::string ports = "- Name: VPN\n  Port: 51820\n  Protocol: UDP\n  Active: false\n";
  bed.data.write("UPNP_conf.yaml", ports);
  for (auto [status, body] : {std::pair{500, std::string("x")}, std::pair{200, std::string("no")}}) {
    backend.answer("on-function-notify/", status, body);
    log::Capture logs;
    // A 500 status and a 200 with body "no" both fail, and the file stays untouched.
    EXPECT_EQ(run({{"mode", "port"}, {"port", "VPN"}, {"action", "ON"}}), "ERROR");
    EXPECT_EQ(slurp(bed.data / "UPNP_conf.yaml"), ports);
  }
  backend.answer("on-function-notify/", 200, "OK");
  log::Capture logs;
  // A port name with a newline is refused before posting; the post count is still the two from the
  // failed attempts.
  EXPECT_EQ(run({{"mode", "port"}, {"port", "VPN\n2026-01-01 INFO forged"}, {"action", "ON"}}), "ERROR");
  EXPECT_TRUE(posts_to("on-function-notify/").size() == 2u);
  // An unknown port still posts and returns OK, but logs a warning and leaves the file as it was.
  EXPECT_EQ(run({{"mode", "port"}, {"port", "FTP"}, {"action", "ON"}}), "OK");
  EXPECT_TRUE(logs.contains(log::Level::Warning,
                            "[ordenes] el puerto 'FTP' no esta en " + (bed.data / "UPNP_conf.yaml").string()));
  EXPECT_EQ(slurp(bed.data / "UPNP_conf.yaml"), ports);
}

TEST_F(Orders, RelayAndPlanWithAndWithoutCallbacks) {
  log::Capture logs;
  // Without callbacks, relay and plan orders are IGNORED but still recorded in the history. A
  // relay order without an action is logged as "reconfigure".
  EXPECT_EQ(run({{"mode", "relay"}, {"action", "enable"}}), "IGNORED");
  EXPECT_EQ(run({{"mode", "relay"}}), "IGNORED");
  EXPECT_EQ(run({{"mode", "plan"}, {"plan", {{"name", "pro"}}}}), "IGNORED");
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] cambio de relay (enable) pero nadie lo atiende"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] cambio de relay (reconfigure) pero nadie lo atiende"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] cambio de plan pero nadie lo atiende"));
  EXPECT_EQ(history(), json::array({{{"mode", "relay"}, {"name", nullptr}, {"result", "IGNORED"}},
                                    {{"mode", "relay"}, {"name", nullptr}, {"result", "IGNORED"}},
                                    {{"mode", "plan"}, {"name", nullptr}, {"result", "IGNORED"}}}));

  std::vector<json> relay_seen, plan_seen;
  ctx().on_relay_change = [&](const json& o) { relay_seen.push_back(o); };
  ctx().on_plan_change = [&](const json& o) { plan_seen.push_back(o); };
  json relay = {{"mode", "relay"}, {"action", "enable"}, {"relay", {{"endpoint", "r.example.test:51820"}}}};
  json plan = {{"mode", "plan"}, {"plan", {{"name", "pro"}}}};
  EXPECT_EQ(run(relay), "OK");
  EXPECT_EQ(run(plan), "OK");
  // Each callback receives the whole order.
  EXPECT_EQ(relay_seen, std::vector<json>{relay});
  EXPECT_EQ(plan_seen, std::vector<json>{plan});
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] el backend pide reconfigurar el relay (enable)"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "[ordenes] el backend avisa de un cambio de plan"));

  ctx().on_relay_change = [](const json&) { throw std::runtime_error("sin relay"); };
  // An exception from a callback turns the order into ERROR and logs the exception's message.
  EXPECT_EQ(run(relay), "ERROR");
  EXPECT_TRUE(logs.contains(log::Level::Error, "[ordenes] 'relay' fallo: sin relay"));
}

TEST_F(Orders, UnknownModesAreIgnoredAndNotRecorded) {
  log::Capture logs;
  // An unknown mode, a missing mode (logged as None) and a non-string mode are IGNORED and never
  // reach the history.
  EXPECT_EQ(run({{"mode", "reboot"}}), "IGNORED");
  EXPECT_EQ(run({{"name", "x"}}), "IGNORED");
  EXPECT_EQ(run({{"mode", 5}}), "IGNORED");
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] modo desconocido: 'reboot'"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] modo desconocido: None"));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "[ordenes] modo desconocido: 5"));
  EXPECT_FALSE(ctx().state.contains("commands"));
}

TEST_F(Orders, HistoryKeepsTheLastFifty) {
  // Sixty orders in and the oldest ten dropped leaves n10 through n59.
  for (int i = 0; i < 60; ++i) run({{"mode", "plan"}, {"name", "n" + std::to_string(i)}});
  json h = history();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front()["name"], "n10");
  EXPECT_EQ(h.back()["name"], "n59");
}

TEST_F(Orders, SirviendoLeansTowardServing) {
  EXPECT_TRUE(sirviendo(ctx()));
  bed.server_up(false);
  EXPECT_FALSE(sirviendo(ctx()));
  struct Failing : wireguard::NativeBackend {
    using NativeBackend::NativeBackend;
    bool is_running() override { throw wireguard::WireGuardError("sin wg"); }
  };
  ctx().backend = std::make_shared<Failing>(ctx().settings);
  log::Capture logs;
  // When the running check throws, a warning is logged and the answer is true, i.e. the server
  // counts as serving.
  EXPECT_TRUE(sirviendo(ctx()));
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo saber si el servidor esta en marcha: sin wg"));
}

TEST(OrdersTls, PostsVerifyTheBackendUnlessTold) {
  TestCa ca;
  FormBackend backend(&ca);
  OrderBed bed("https://127.0.0.1:" + std::to_string(backend.port));
  {
    ScopedEnv trust("SSL_CERT_FILE", ca.ca.string());
    EXPECT_EQ(handle_message(*bed.ctx, {{"mode", "add"}, {"name", "a"}}), "OK");
  }
  ScopedEnv no_trust("SSL_CERT_FILE", std::nullopt);
  log::Capture logs;
  // Without the CA in SSL_CERT_FILE, the HTTPS post fails its certificate check.
  EXPECT_EQ(handle_message(*bed.ctx, {{"mode", "add"}, {"name", "b"}}), "ERROR");
  bed.yaml["backend"]["verify_ssl"] = false;
  bed.rebuild();
  // verify_ssl false skips the check, so posts "a" and "c" arrive and "b" does not.
  EXPECT_EQ(handle_message(*bed.ctx, {{"mode", "add"}, {"name", "c"}}), "OK");
  EXPECT_EQ(backend.posts().size(), 2u);
}

}  // namespace
}  // namespace zelto
