// The notify program through the built executable: where its credentials come from, how it
// ends without them, and its backend options, against the stand-in backend.
#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "common/text.h"
#include "link/token.h"

namespace zelto {
namespace {

using namespace zelto::testing;
using json = nlohmann::json;

// Runs the built agent executable as a child process. Members are built in order, so `data` can
// use `dir`. The two ScopedEnv members remove ZELTO_TOKEN and ZELTO_EMAIL so that the surrounding
// environment cannot supply credentials.
struct NotifyProgram : ::testing::Test {
  TempDir dir;
  // The shared key "clave" is what CredentialPrecedence writes to data/token. With it, the backend
  // can recover the plain token the program encrypted.
  StandinBackend backend{StandinBackend::Options{.shared_key = std::string("clave")}};
  fs::path data = dir / "data";
  fs::path config;
  ScopedEnv no_token{"ZELTO_TOKEN", std::nullopt};
  ScopedEnv no_email{"ZELTO_EMAIL", std::nullopt};

  void SetUp() override {
    fs::create_directories(data);
    YAML::Node d(YAML::NodeType::Map);
    d["data_dir"] = data.string();
    d["key_file"] = (data / "token").string();
    d["device_id"] = "dev-prog";
    // A ".invalid" host never resolves, so the program reaches the backend only through
    // --backend-url.
    d["backend"]["url"] = "https://backend.invalid";
    d["network"]["probe_host"] = "127.0.0.1";
    d["network"]["probe_port"] = backend.port();
    // The public-IP service and the UPnP root point at loopback ports with nothing listening, so
    // those lookups are refused locally.
    d["network"]["public_ip_services"].push_back("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/");
    d["upnp"]["root_url"] = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
    d["wireguard"]["server_conf"] = (data / "wgprog0.conf").string();
    d["wireguard"]["interface"] = "wgprog0";
    YAML::Emitter out;
    out << d;
    config = dir.write("config.yaml", out.c_str());
  }

  // Runs `notify` for `seconds` at most (then SIGTERM, which ends it quietly).
  RunResult run(std::vector<std::string> args, double seconds = 20) {
    // `timeout -s TERM` ends the program after `seconds`. `--preserve-status` reports the
    // program's own exit status instead of timeout's, which is why tests that hit the limit still
    // expect 0.
    std::vector<std::string> argv = {"timeout", "--foreground", "--preserve-status", "-s", "TERM", std::to_string(seconds),
                                     ZELTO_AGENT_EXE, "notify", "--config", config.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }
  std::vector<std::string> to_backend() { return {"--backend-url", backend.url()}; }
};

// Exit codes seen here: 0 for --version, 2 for missing credentials and for an unknown option, and
// 1 when credentials are given but there is no shared key to encrypt them.
TEST_F(NotifyProgram, VersionAndEndingsWithoutCredentials) {
  auto r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(trim(r.out), "3.0.2");

  r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("Faltan las credenciales del agente: usa -t/-e, ZELTO_TOKEN/ZELTO_EMAIL o ejecuta antes "
                       "'zelto-setup'. Ayuda: notify -h"),
            std::string::npos)
      << r.err;

  // -t and -e are given, but data/token does not exist and there is no ready-made ws_token, so the
  // program stops with code 1.
  r = run({"-t", "X", "-e", "Y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("No existe la clave compartida en " + (data / "token").string() +
                       ". Usa un token ya cifrado (ws_token) o crea el fichero."),
            std::string::npos)
      << r.err;

  r = run({"--no-such-option"});
  EXPECT_EQ(r.code, 2);
}

TEST_F(NotifyProgram, AgentFileGivesEverythingIncludingTheReadyToken) {
  // The ws_token in agent.yaml is used as given, so no key file is needed.
  dir.write("data/agent.yaml", "device_token: file-device\nemail: file@example.org\nws_token: ready/made+token=\n", 0600);
  auto r = run(to_backend(), 8);
  EXPECT_EQ(r.code, 0) << r.err;
  auto conns = backend.connections("status");
  ASSERT_FALSE(conns.empty()) << r.err;
  // The token is percent-encoded in the query: "ready/made+token=" becomes
  // "ready%2Fmade%2Btoken%3D". The device_id comes from the config.
  EXPECT_EQ(conns[0]["raw_query"], "token=ready%2Fmade%2Btoken%3D&device_id=dev-prog");
  auto commands = backend.connections("commands");
  ASSERT_FALSE(commands.empty()) << r.err;
  // The first frame on the command channel announces the agent.
  EXPECT_EQ(commands[0]["frames"][0], R"({"type": "text", "content": "agent ready"})");
  EXPECT_NE(r.err.find(" INFO [estado] conectado a 127.0.0.1:"), std::string::npos) << r.err;
  // The token must never appear on stderr.
  EXPECT_EQ(r.err.find("ready/made"), std::string::npos) << "the token never reaches a log line";
  EXPECT_TRUE(fs::exists(data / "estado.json"));
}

TEST_F(NotifyProgram, CredentialPrecedence) {
  // Shared key for encrypting -t/-e. It matches the backend's key, so the backend can report
  // `plain_token`.
  dir.write("data/token", "clave\n", 0600);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> env_token, env_email, agent_file;
    std::string plain;
  };
  // Options win over the environment, and the environment fills what options left out. When a
  // value is still missing, both values come from agent.yaml, so the -t "opt-dev" in the third row
  // is dropped.
  std::vector<Case> cases = {
      {"options", {"-t", "opt-dev", "-e", "opt@example.org"}, "env-dev", "env@example.org", std::nullopt,
       plain_token("opt-dev", "opt@example.org")},
      {"environment fills what options left", {"-t", "opt-dev"}, std::nullopt, "env@example.org", std::nullopt,
       plain_token("opt-dev", "env@example.org")},
      {"a missing value takes both from agent.yaml", {"-t", "opt-dev"}, std::nullopt, std::nullopt,
       "device_token: file-dev\nemail: file@example.org\n", plain_token("file-dev", "file@example.org")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's agent.yaml so it cannot leak into this row.
    fs::remove(data / "agent.yaml");
    if (c.agent_file) dir.write("data/agent.yaml", *c.agent_file, 0600);
    ScopedEnv t("ZELTO_TOKEN", c.env_token), e("ZELTO_EMAIL", c.env_email);
    // Connections pile up across rows. `conns[before]` is this run's first status connection.
    std::size_t before = backend.connections("status").size();
    auto args = c.args;
    args.insert(args.end(), {"--backend-url", backend.url()});
    auto r = run(args, 3);
    EXPECT_EQ(r.code, 0) << r.err;
    auto conns = backend.connections("status");
    ASSERT_GT(conns.size(), before) << r.err;
    EXPECT_EQ(conns[before]["plain_token"], c.plain);
  }
}

TEST_F(NotifyProgram, BackendUrlOverTls) {
  TempDir certs;
  TestCa ca(certs.path());
  // The TLS backend's certificate is signed by a CA that the program does not trust by default.
  StandinBackend tls({.cert = ca.cert, .key = ca.key});
  dir.write("data/agent.yaml", "device_token: d\nemail: e@example.org\nws_token: w\n", 0600);
  // Verified against the system's anchors the test CA is refused; --no-verify-ssl connects.
  auto r = run({"--backend-url", tls.url("localhost")}, 3);
  // A TLS failure is logged as a warning and retried, so the program still ends with 0 at the time
  // limit.
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("WARNING [estado] error: fallo TLS"), std::string::npos) << r.err;
  EXPECT_TRUE(tls.connections("status").empty());
  r = run({"--backend-url", tls.url("localhost"), "--no-verify-ssl"}, 3);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(tls.connections("status").empty()) << r.err;
}

// Rejected on both channels without a status message between: the retirement procedure runs
// once and the program ends by itself.
TEST_F(NotifyProgram, TwoRejectionsRetireTheMachine) {
  StandInTools tools;  // nothing here may reach the real service manager
  tools.add("systemctl", "exit 0");
  dir.write("data/agent.yaml", "device_token: d\nemail: e@example.org\nws_token: w\n", 0600);
  // Both channels are closed with code 4003.
  backend.plan("status", {{"close", 4003}});
  backend.plan("commands", {{"close", 4003}});
  auto started = std::chrono::steady_clock::now();
  auto r = run(to_backend(), 60);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.code, 0) << r.err;
  // The limit is 60 seconds, so finishing under 55 means the program stopped on its own.
  EXPECT_LT(took, 55) << "ended by itself, not by the time limit";
  EXPECT_NE(r.err.find("WARNING Zelto dice que este equipo ya no es el servidor de la cuenta (2/2)"), std::string::npos) << r.err;
  const std::string retiring = "WARNING Este equipo ya no sirve la cuenta: se retira.";
  std::size_t retire = r.err.find(retiring);
  EXPECT_NE(retire, std::string::npos) << r.err;
  // Searching again past the first match finds nothing: the retirement ran exactly once.
  EXPECT_EQ(r.err.find(retiring, retire + retiring.size()), std::string::npos) << "retired once";
  // Retiring removes agent.yaml.
  EXPECT_FALSE(fs::exists(data / "agent.yaml"));
}

}  // namespace
}  // namespace zelto
