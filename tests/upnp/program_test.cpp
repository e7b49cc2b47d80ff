// The upnp program through the built executable, against the fault-injecting IGD on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/text.h"
#include "upnp/router_bed.h"
#include "upnp/upnp.h"

namespace zelto {
namespace {
using nlohmann::json;
using testing::FakeIgd;
using testing::TempDir;

struct Program {
  TempDir dir;
  fs::path config;
  explicit Program(const std::string& root_url) {
    config = dir.write("config.yaml", "upnp:\n  root_url: " + root_url + "\nnetwork:\n  probe_host: 127.0.0.1\n");
  }
  RunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ZELTO_AGENT_EXE, "upnp"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = {{"ZELTO_CONFIG", config.string()}};
    o.timeout = std::chrono::seconds(30);
    return run_process(argv, o);
  }
};

TEST(UpnpProgram, OncePrintsOneJsonLineAndItsStatus) {
  FakeIgd igd(json{{"faults", {{"AddPortMapping", {0, 0, 501}}}}});
  Program p(igd.root_url());
  auto ports = p.dir.write("UPNP_conf.yaml",
                           "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n"
                           "- {Name: Cámara, ExternalPort: 8554, Active: true}\n");
  for (auto args : {std::vector<std::string>{"-uc", ports.string(), "--once"},
                    std::vector<std::string>{"-u", "-uc", ports.string(), "--once"}}) {
    auto r = p.run(args);
    if (args[0] == "-uc") {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, R"({"router":true,"opened":["VPN UDP/51820","Cámara TCP/8554"],"closed":[],"errors":[]})"
                       "\n");
    } else {
      // The third add fails: same shape, status 1.
      EXPECT_EQ(r.code, 1);
      auto j = json::parse(r.out);
      EXPECT_EQ(j["opened"], json::array({"Cámara TCP/8554"}));
      EXPECT_EQ(j["errors"], json::array({"VPN: AddPortMapping: 501 Action Failed"}));
    }
  }
  // No -uc: the ports file of config.yaml.
  std::ofstream(p.config, std::ios::app) << "upnp_conf: " << ports.string() << "\n";
  EXPECT_EQ(p.run({"--once"}).code, 0);
}

TEST(UpnpProgram, OnceFailures) {
  FakeIgd igd(json::object());
  Program p(igd.root_url());
  auto missing = p.run({"-uc", (p.dir / "missing.yaml").string(), "--once"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find("missing.yaml"), std::string::npos);

  auto wrong = p.dir.write("wrong.yaml", "5\n");
  auto shape = p.run({"-uc", wrong.string(), "--once"});
  EXPECT_EQ(shape.code, 1);
  EXPECT_NE(shape.err.find(wrong.string() + ": se esperaba una lista de puertos"), std::string::npos);

  igd.stop();
  auto ports = p.dir.write("UPNP_conf.yaml", "- {Name: VPN, ExternalPort: 51820, Active: true}\n");
  auto none = p.run({"-uc", ports.string(), "--once"});
  EXPECT_EQ(none.code, 1);
  auto j = json::parse(none.out);
  EXPECT_EQ(j["router"], false);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_NE(j["errors"][0].get<std::string>().find(": no hay router con UPnP activado."), std::string::npos);
}

TEST(UpnpProgram, ConsoleModeRenewsEveryIntervalUntilTerminated) {
  FakeIgd igd(json::object());
  Program p(igd.root_url());
  auto ports = p.dir.write("data/UPNP_conf.yaml", "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n");
  auto r = run_process({"timeout", "--preserve-status", "-s", "TERM", "2", "env", "ZELTO_CONFIG=" + p.config.string(),
                        ZELTO_AGENT_EXE, "upnp", "-uc", ports.string(), "--interval", "0.4"});
  EXPECT_EQ(r.code, 0) << r.err;  // SIGTERM stops the service and ends quietly
  EXPECT_TRUE(r.out.empty());
  int cycles = 0;
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO UPnP: \{"router":true,"opened":\["VPN UDP/51820"\].*)");
  for (const auto& l : split_lines(r.err)) cycles += std::regex_match(l, line);
  EXPECT_GE(cycles, 3) << r.err;
  EXPECT_LE(cycles, 6) << r.err;
  EXPECT_EQ(int(igd.calls().size()), cycles);
  EXPECT_TRUE(fs::exists(p.dir / "data" / "upnp_estado.json"));
}

TEST(UpnpProgram, OptionsAndVersion) {
  Program p("http://127.0.0.1:9/rootDesc.xml");
  auto v = p.run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "3.0.2\n");
  EXPECT_EQ(p.run({"--interval", "soon"}).code, 2);
  EXPECT_EQ(p.run({"--bogus"}).code, 2);
  auto help = p.run({"-h"});
  EXPECT_NE(help.out.find("Abre los puertos necesarios en el router mediante UPnP."), std::string::npos);
  EXPECT_NE(help.out.find("Segundos entre renovaciones."), std::string::npos);
}

}  // namespace
}  // namespace zelto
