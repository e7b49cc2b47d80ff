// The account API client against the stand-in REST API on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include "../network/echo_fixture.h"
#include "rest_fixture.h"
#include "setup/backend_client.h"
#include "setup/shown_text.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using nlohmann::json;

const std::string PASSWORD = "secreto";
// The bearer the REST server hands out on a plain successful login, as the header checks below
// expect.
const std::string TOKEN = "tok-bearer-1";

// Each test gets its own temporary data directory and a freshly started REST server. The server's
// recorded requests and scenario are reached through its control routes.
class BackendClientTest : public ::testing::Test {
 protected:
  // The URL overload lets a test aim the client at a closed or silent port. The plain overload
  // uses the running server.
  Settings settings(const std::string& url) const {
    YAML::Node data(YAML::NodeType::Map);
    data["backend"]["url"] = url;
    data["data_dir"] = (dir / "data").string();
    return Settings(data);
  }
  Settings settings() const { return settings(rest.url()); }
  // Logs in with the right password so that later calls carry the bearer. A failed login throws
  // straight out of this helper.
  BackendClient logged_in() {
    BackendClient c(settings());
    c.login("ana@example.com", PASSWORD);
    return c;
  }
  // What a failing call threw: "setup:<message>" or "transport:<message>".
  template <class F>
  std::string failure(F&& f) {
    try {
      f();
    } catch (const SetupError& e) {
      return std::string("setup:") + e.what();
    } catch (const TransportError& e) {
      return std::string("transport:") + e.what();
    }
    // A fixed marker on success lets each outcome be compared as a single string.
    return "no failure";
  }
  TempDir dir;
  RestBackend rest;
};

TEST_F(BackendClientTest, LoginSendsCredentialsAndLaterCallsCarryTheBearer) {
  BackendClient c(settings());
  json user = c.login("ana@example.com", PASSWORD);
  EXPECT_EQ(user, (json{{"email", "ana@example.com"}, {"id", 7}}));
  json login = rest.last_request();
  EXPECT_EQ(login["path"], "/api/login/");
  EXPECT_EQ(login["method"], "POST");
  EXPECT_EQ(login["json"], (json{{"username", "ana@example.com"}, {"password", PASSWORD}}));
  EXPECT_EQ(login["headers"]["X-Service"], "Zelto");
  EXPECT_EQ(login["headers"]["Content-Type"], "application/json");
  // The login request itself has no Authorization header, since no token exists yet.
  EXPECT_FALSE(login["headers"].contains("Authorization"));

  c.provisioning("dev-A", 51821);
  c.register_device(json{{"device_id", "dev-A"}, {"listen_port", 51821}});
  c.relay_enable("PUBKEY=");
  c.relay_disable();
  c.unregister("dev-A");
  json all = rest.requests();
  // The login plus the five calls gives six requests, so expected[i] is matched against all[i +
  // 1].
  ASSERT_EQ(all.size(), 6u);
  struct Expect {
    const char* method;
    const char* path;
    json body;
    const char* device_id;  // nullptr: no X-Device-Id header
  };
  std::vector<Expect> expected = {
      {"GET", "/api/zelto/provisioning/", nullptr, "dev-A"},
      {"POST", "/api/zelto/device/register/", json{{"device_id", "dev-A"}, {"listen_port", 51821}}, "dev-A"},
      {"POST", "/api/zelto/relay/enable/", json{{"public_key", "PUBKEY="}}, nullptr},
      {"POST", "/api/zelto/relay/disable/", json::object(), nullptr},
      {"POST", "/api/zelto/device/unregister/", json{{"device_id", "dev-A"}}, "dev-A"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const json& r = all[i + 1];
    SCOPED_TRACE(r["path"].get<std::string>());
    EXPECT_EQ(r["method"], expected[i].method);
    EXPECT_EQ(r["path"], expected[i].path);
    EXPECT_EQ(r["json"], expected[i].body);
    EXPECT_EQ(r["headers"]["X-Service"], "Zelto");
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer " + TOKEN);
    if (expected[i].device_id) EXPECT_EQ(r["headers"]["X-Device-Id"], expected[i].device_id);
    else EXPECT_FALSE(r["headers"].contains("X-Device-Id"));
  }
  // provisioning sends the port as a query parameter, recorded as text, so 51821 is compared as
  // "51821".
  EXPECT_EQ(all[1]["query"], (json{{"vpn_port", "51821"}}));
}

TEST_F(BackendClientTest, LoginOutcomes) {
  struct Case {
    const char* name;
    json scenario;
    std::string password;
    std::string failure;           // empty: logs in
    std::string bearer_afterwards;  // the Authorization of the next call; empty: none sent
  };
  const std::string wrong = "setup:Usuario o contrasena incorrectos.";
  const std::string no_token = "setup:El backend no devolvio un token.";
  // A 400, 401 or 403 on login all mean wrong credentials, while a 500 is a transport error naming
  // the URL. "token" wins over "access", and an empty token falls back to "access". A token that
  // is not text, or that holds CR/LF, counts as no token.
  std::vector<Case> cases = {
      {"wrong password 401", json::object(), "mala", wrong, ""},
      {"wrong password 400", {{"login_fail_status", 400}}, "mala", wrong, ""},
      {"wrong password 403", {{"login_fail_status", 403}}, "mala", wrong, ""},
      {"server error", {{"login_status", 500}}, PASSWORD, "transport:500 Server Error for url: " + rest.url() + "/api/login/", ""},
      {"only access", {{"login_answer", {{"access", "acc-9"}}}}, PASSWORD, "", "Bearer acc-9"},
      {"token beats access", {{"login_answer", {{"token", "t-1"}, {"access", "a-1"}}}}, PASSWORD, "", "Bearer t-1"},
      {"empty token falls to access", {{"login_answer", {{"token", ""}, {"access", "a-2"}}}}, PASSWORD, "", "Bearer a-2"},
      {"neither", {{"login_answer", {{"user", {{"id", 1}}}}}}, PASSWORD, no_token, ""},
      {"token not text", {{"login_answer", {{"token", 12345}}}}, PASSWORD, no_token, ""},
      {"token with a line break", {{"login_answer", {{"token", "a\r\nX-Evil: 1"}}}}, PASSWORD, no_token, ""},
      {"answer not an object", {{"login_answer", json::array({"token"})}}, PASSWORD,
       "transport:respuesta del backend que no es un objeto JSON (" + rest.url() + "/api/login/)", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rest.scenario(tc.scenario);
    BackendClient c(settings());
    json user;
    std::string got = failure([&] { user = c.login("ana@example.com", tc.password); });
    if (tc.failure.empty()) {
      EXPECT_EQ(got, "no failure");
      EXPECT_TRUE(user.is_object());
    } else {
      EXPECT_EQ(got, tc.failure);
      // No failure text may contain the password that was sent.
      EXPECT_EQ(got.find(tc.password), std::string::npos);
    }
    // A follow-up call shows whether a bearer was stored. After a failed login, no Authorization
    // header may be sent at all.
    failure([&] { c.provisioning("d", 1); });
    json next = rest.last_request();
    if (tc.bearer_afterwards.empty()) EXPECT_FALSE(next["headers"].contains("Authorization")) << next.dump();
    else EXPECT_EQ(next["headers"]["Authorization"], tc.bearer_afterwards);
  }
}

TEST_F(BackendClientTest, RejectionsAndFailureStatuses) {
  struct Case {
    const char* name;
    int status;
    json body;  // a string is sent as plain text
    std::string failure;
  };
  const std::string in_use = "setup:" + MESSAGES.at("in_use");
  // A known code maps to its message even when a detail is present. An unknown or non-text code
  // falls back to a text detail, and otherwise the message is "Rechazado (status)". A 404, 500 or
  // 401 is a transport error carrying the full URL with its query.
  std::vector<Case> cases = {
      {"known code beats detail", 409, {{"code", "in_use"}, {"detail", "otra cosa"}}, in_use},
      {"hardware server", 403, {{"code", "hardware_server"}}, "setup:" + MESSAGES.at("hardware_server")},
      {"unknown code, detail", 409, {{"code", "nuevo"}, {"detail", "Detalle del backend"}}, "setup:Detalle del backend"},
      {"code not text, detail", 400, {{"code", {1, 2}}, {"detail", "Mal"}}, "setup:Mal"},
      {"empty body", 409, "", "setup:Rechazado (409)"},
      {"body not JSON", 400, "<html>bad</html>", "setup:Rechazado (400)"},
      {"body a list", 403, json::array({"in_use"}), "setup:Rechazado (403)"},
      {"detail not text", 409, {{"detail", {{"x", 1}}}}, "setup:Rechazado (409)"},
      {"detail with terminal controls", 409, {{"detail", "linea\n\x1b[2Jotra"}}, "setup:linea  [2Jotra"},
      {"not found", 404, {{"detail", "no"}}, "transport:404 Client Error for url: " + rest.url() + "/api/zelto/provisioning/?vpn_port=51820"},
      {"server error", 500, {{"code", "in_use"}}, "transport:500 Server Error for url: " + rest.url() + "/api/zelto/provisioning/?vpn_port=51820"},
      {"unauthorized", 401, {{"detail", "x"}}, "transport:401 Client Error for url: " + rest.url() + "/api/zelto/provisioning/?vpn_port=51820"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The scenario makes provisioning answer with this status and body, and a string body goes out
    // as plain text.
    rest.scenario({{"reject", {{"api/zelto/provisioning/", {{"status", tc.status}, {"body", tc.body}}}}}});
    BackendClient c = logged_in();
    // Control characters become spaces, so "linea\n\x1b[2Jotra" turns into "linea  [2Jotra", with
    // the newline and the ESC each replaced.
    EXPECT_EQ(failure([&] { c.provisioning("d", 51820); }), tc.failure);
  }
}

TEST_F(BackendClientTest, SuccessfulAnswersThatAreNotRecords) {
  rest.scenario({{"reject", {{"api/zelto/relay/enable/", {{"status", 200}, {"body", "ok"}}},
                             {"api/zelto/device/register/", {{"status", 200}, {"body", json::array()}}},
                             {"api/zelto/relay/disable/", {{"status", 200}, {"body", json::array()}}}}}});
  BackendClient c = logged_in();
  // A 200 answer that is not JSON and one that is JSON but not an object raise different transport
  // errors, both naming the URL.
  EXPECT_EQ(failure([&] { c.relay_enable("K"); }),
            "transport:respuesta del backend que no es JSON (" + rest.url() + "/api/zelto/relay/enable/)");
  EXPECT_EQ(failure([&] { c.register_device(json{{"device_id", "d"}}); }),
            "transport:respuesta del backend que no es un objeto JSON (" + rest.url() + "/api/zelto/device/register/)");
  // Callers ignore the answer of relay_disable, so any JSON will do.
  EXPECT_EQ(c.relay_disable(), json::array());
}

TEST_F(BackendClientTest, ProvisioningRemembersDeviceAndPort) {
  BackendClient fresh = logged_in();
  // With no arguments, the device id comes from settings and the query shows port 51820.
  fresh.provisioning();
  json first = rest.last_request();
  EXPECT_EQ(first["headers"]["X-Device-Id"], settings().device_id());
  EXPECT_EQ(first["query"]["vpn_port"], "51820");

  BackendClient c = logged_in();
  c.provisioning("A", 51821);
  // Through RelayApi with no arguments, the call reuses the device "A" and port 51821 from the
  // previous call.
  RelayApi& as_api = c;  // the relay coordinator's argument-less call
  as_api.provisioning();
  json again = rest.last_request();
  EXPECT_EQ(again["headers"]["X-Device-Id"], "A");
  EXPECT_EQ(again["query"]["vpn_port"], "51821");
  // A nullopt device keeps the remembered "A", while the new port 40000 replaces 51821.
  c.provisioning(std::nullopt, 40000);
  EXPECT_EQ(rest.last_request()["headers"]["X-Device-Id"], "A");
  EXPECT_EQ(rest.last_request()["query"]["vpn_port"], "40000");
}

TEST_F(BackendClientTest, DeviceIdThatCannotBeAHeaderIsRefusedUnsent) {
  BackendClient c = logged_in();
  size_t before = rest.requests().size();
  // CR and LF show as spaces in the message. The unchanged request count proves that nothing was
  // sent.
  EXPECT_EQ(failure([&] { c.provisioning("a\r\nX-Evil: 1", 51820); }),
            "setup:El identificador de este equipo no es valido: a  X-Evil: 1");
  EXPECT_EQ(rest.requests().size(), before);
}

TEST_F(BackendClientTest, TransportFailuresCarryTheClientTextAndNoSecret) {
  // No listener is on this port, so the connection is refused. The message must name the port but
  // never the password.
  int closed = closed_loopback_port();
  BackendClient refused(settings("http://127.0.0.1:" + std::to_string(closed)));
  std::string got = failure([&] { refused.login("ana@example.com", PASSWORD); });
  EXPECT_TRUE(starts_with(got, "transport:")) << got;
  EXPECT_NE(got.find(std::to_string(closed)), std::string::npos) << got;
  EXPECT_EQ(got.find(PASSWORD), std::string::npos) << got;

  // A server that takes the connection and never answers: the client's time-out ends the call.
  LoopbackListener silent;
  // The second argument is the time-out in seconds. 0.5 keeps the wait short against a listener
  // that accepts and never answers.
  BackendClient slow(settings("http://127.0.0.1:" + std::to_string(silent.port())), 0.5);
  EXPECT_EQ(slow.timeout(), 0.5);
  got = failure([&] { slow.login("ana@example.com", PASSWORD); });
  EXPECT_TRUE(starts_with(got, "transport:")) << got;
  EXPECT_NE(to_lower(got).find("timed out"), std::string::npos) << got;
  EXPECT_EQ(got.find(PASSWORD), std::string::npos) << got;

  // After login, a failing call names neither the bearer token nor the password.
  BackendClient c = logged_in();
  // The 502 body is the bearer token itself. The expected message holds only the status and URL,
  // which shows that the body is not echoed.
  rest.scenario({{"keep", true}, {"reject", {{"api/zelto/relay/enable/", {{"status", 502}, {"body", TOKEN}}}}}});
  got = failure([&] { c.relay_enable("K"); });
  EXPECT_EQ(got, "transport:502 Server Error for url: " + rest.url() + "/api/zelto/relay/enable/");
  // Without that argument the time-out is 20 seconds.
  EXPECT_EQ(BackendClient(settings()).timeout(), 20);
}

TEST_F(BackendClientTest, DevicePayload) {
  Settings s = settings();
  nlohmann::ordered_json p = device_payload(s, 51821);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so the exact key sequence sent is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "platform", "agent_version", "listen_port",
                                            "server_public_key", "replace"}));
  // A zeroed buffer with one byte held back keeps the host name terminated even if it is
  // truncated.
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(p["device_id"], s.device_id());
  // The device name is the host name cut to its first 100 characters.
  EXPECT_EQ(p["device_name"], std::string(host).substr(0, 100));
  EXPECT_EQ(p["platform"], "Linux");
  EXPECT_EQ(p["agent_version"], "3.0.2");
  EXPECT_EQ(p["listen_port"], 51821);
  EXPECT_TRUE(p["server_public_key"].is_null());
  EXPECT_EQ(p["replace"], false);

  // The third argument sets replace and the fourth fills server_public_key, which is null when
  // left out.
  nlohmann::ordered_json q = device_payload(s, 1, true, std::string("PUB="));
  EXPECT_EQ(q["server_public_key"], "PUB=");
  EXPECT_EQ(q["replace"], true);
  {
    // Inside this scope the platform field reports Windows.
    PlatformScope windows(Platform::Windows);
    EXPECT_EQ(device_payload(s, 1)["platform"], "Windows");
  }
}

// Linux caps host names at 64 bytes, but other systems allow longer ones: the cut is by character.
TEST(FirstChars, CutsByCharacterNeverInsideOne) {
  EXPECT_EQ(first_chars(std::string(150, 'h'), 100), std::string(100, 'h'));
  EXPECT_EQ(first_chars("corto", 100), "corto");
  // The cut counts UTF-8 characters, not bytes. "aé€b" at 3 gives "aé€", which is six bytes (1 + 2
  // + 3), and no character is split.
  EXPECT_EQ(first_chars("aé€b", 3), "aé€");
  EXPECT_EQ(first_chars("", 5), "");
}

}  // namespace
}  // namespace zelto
