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
using testing::BackgroundProcess;
using testing::FakeIgd;
using testing::TempDir;

// Each Program has its own directory and a config.yaml naming the given router root URL and a
// loopback probe host. run starts the built executable with the upnp subcommand, points it at that
// config through ZELTO_CONFIG and allows it 30 s.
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
  // The faults plan for AddPortMapping makes the third call to it answer 501, as the failing run
  // below expects.
  FakeIgd igd(json{{"faults", {{"AddPortMapping", {0, 0, 501}}}}});
  Program p(igd.root_url());
  auto ports = p.dir.write("UPNP_conf.yaml",
                           "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n"
                           "- {Name: Cámara, ExternalPort: 8554, Active: true}\n");
  // Two runs against the same fake router. The second gives -u before -uc, so its first argument
  // tells the runs apart.
  for (auto args : {std::vector<std::string>{"-uc", ports.string(), "--once"},
                    std::vector<std::string>{"-u", "-uc", ports.string(), "--once"}}) {
    auto r = p.run(args);
    if (args[0] == "-uc") {
      EXPECT_EQ(r.code, 0) << r.err;
      // Exact stdout: one JSON line and newline. The non-ASCII name stays as it is, and an entry
      // with no Protocol appears as TCP.
      EXPECT_EQ(r.out, R"({"router":true,"opened":["VPN UDP/51820","Cámara TCP/8554"],"closed":[],"errors":[]})"
                       "\n");
    } else {
      // The third add fails: same shape, status 1.
      EXPECT_EQ(r.code, 1);
      // The calls run on across runs: the second run's first add is the third call overall. VPN
      // fails, Cámara still opens, and any error makes the exit status 1.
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
  // Errors reading the ports file end the run before any JSON is printed; only stderr names the
  // file.
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find("missing.yaml"), std::string::npos);

  auto wrong = p.dir.write("wrong.yaml", "5\n");
  auto shape = p.run({"-uc", wrong.string(), "--once"});
  EXPECT_EQ(shape.code, 1);
  EXPECT_NE(shape.err.find(wrong.string() + ": se esperaba una lista de puertos"), std::string::npos);

  // With the fake router stopped, nothing answers at the root URL.
  igd.stop();
  auto ports = p.dir.write("UPNP_conf.yaml", "- {Name: VPN, ExternalPort: 51820, Active: true}\n");
  auto none = p.run({"-uc", ports.string(), "--once"});
  EXPECT_EQ(none.code, 1);
  // With no router found, JSON is still printed, with router false and one error.
  auto j = json::parse(none.out);
  EXPECT_EQ(j["router"], false);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_NE(j["errors"][0].get<std::string>().find(": no hay router con UPnP activado."), std::string::npos);
}

// Runs `upnp` in console mode under bash, which sends SIGTERM once the file "go" appears in
// `dir` and then writes "<exit status> <milliseconds from SIGTERM to exit>" to "result".
class ConsoleRun {
 public:
  ConsoleRun(const Program& p, const fs::path& ports, const std::string& interval) : dir_(p.dir.path()) {
    // bash -c gives the next argument to $0, so "console" is $0, then the executable, ports file,
    // interval and directory are $1 to $4. date +%s%N gives nanoseconds, turned into milliseconds.
    // The result is written to a .tmp file and moved into place, so a reader never sees half a
    // line.
    const std::string script =
        "\"$1\" upnp -uc \"$2\" --interval \"$3\" 2>\"$4/err\" & pid=$!\n"
        "while [ ! -e \"$4/go\" ]; do sleep 0.05; done\n"
        "start=$(date +%s%N); kill -TERM $pid; wait $pid; rc=$?; end=$(date +%s%N)\n"
        "echo \"$rc $(( (end - start) / 1000000 ))\" > \"$4/result.tmp\"; mv \"$4/result.tmp\" \"$4/result\"\n";
    process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "env", "ZELTO_CONFIG=" + p.config.string(), "bash", "-c", script, "console", ZELTO_AGENT_EXE, ports.string(),
        interval, dir_.string()});
  }
  // The err file is empty until bash creates the redirect, so a missing file reads as "".
  std::string err() const { return fs::exists(dir_ / "err") ? testing::slurp(dir_ / "err") : ""; }
  // SIGTERM now; the exit status and how long the stop took, or none after 60 s.
  std::optional<std::pair<int, long>> terminate() {
    // Creating the empty go file ends the script's polling loop, which then sends SIGTERM.
    std::ofstream(dir_ / "go").flush();
    if (!testing::wait_until([&] { return fs::exists(dir_ / "result"); }, 60)) return std::nullopt;
    auto words = split_ws(testing::slurp(dir_ / "result"));
    // A word that does not parse becomes -1. Fewer than two words makes at() throw.
    return std::make_pair(int(parse_int(words.at(0)).value_or(-1)), long(parse_int(words.at(1)).value_or(-1)));
  }

 private:
  fs::path dir_;
  std::unique_ptr<BackgroundProcess> process_;
};

// Counts stderr lines that are timestamped INFO log lines carrying a result with router true whose
// opened list begins with VPN UDP/51820.
int renewals_logged(const std::string& err) {
  int cycles = 0;
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO UPnP: \{"router":true,"opened":\["VPN UDP/51820"\].*)");
  // regex_match needs the whole line to match, and the bool adds 0 or 1.
  for (const auto& l : split_lines(err)) cycles += std::regex_match(l, line);
  return cycles;
}

TEST(UpnpProgram, ConsoleModeRenewsEveryIntervalUntilTerminated) {
  FakeIgd igd(json::object());
  Program p(igd.root_url());
  auto ports = p.dir.write("data/UPNP_conf.yaml", "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n");
  // A 0.2 s interval renews quickly enough to see several cycles.
  ConsoleRun run(p, ports, "0.2");
  // Three renewals, however long the machine takes for them; then SIGTERM.
  ASSERT_TRUE(testing::wait_until([&] { return renewals_logged(run.err()) >= 3; }, 60)) << run.err();
  auto ended = run.terminate();
  ASSERT_TRUE(ended) << run.err();
  EXPECT_EQ(ended->first, 0) << run.err();  // SIGTERM stops the service and ends quietly
  int cycles = renewals_logged(run.err());
  EXPECT_GE(cycles, 3);
  // The fake router records one call per renewal, so its call count equals the logged cycles: no
  // cycle ran without being logged.
  EXPECT_EQ(int(igd.calls().size()), cycles);  // one add per renewal, each one logged
  // The status file appears beside the ports file, in data/.
  EXPECT_TRUE(fs::exists(p.dir / "data" / "upnp_estado.json"));
}

// A router that answers one byte at a time does not keep the service from stopping.
TEST(UpnpProgram, TerminatedWhileARouterDripsItsAnswer) {
  // desc stalls the description fetch and soap stalls the SOAP answer, so each phase of a cycle is
  // tested.
  for (const char* what : {"desc", "soap"}) {
    SCOPED_TRACE(what);
    FakeIgd igd(json{{"drip", {{what, 1.0}}}});
    Program p(igd.root_url());
    auto ports = p.dir.write("UPNP_conf.yaml", "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true, NewLeaseDuration: 60}\n");
    // With a 120 s interval, only the first cycle runs during the test.
    ConsoleRun run(p, ports, "120");
    // The cycle is waiting on the dripping answer.
    ASSERT_TRUE(testing::wait_until(
        [&] { return std::string(what) == "desc" ? igd.description_fetches() >= 1 : !igd.calls().empty(); }, 30));
    auto ended = run.terminate();
    ASSERT_TRUE(ended) << "still running 60 s after SIGTERM";
    EXPECT_EQ(ended->first, 0) << run.err();
    EXPECT_LT(ended->second, 10000) << run.err();  // the service's stop waits at most 10 s
  }
}

TEST(UpnpProgram, OptionsAndVersion) {
  // Nothing here contacts the router, so the root URL only has to be well formed.
  Program p("http://127.0.0.1:9/rootDesc.xml");
  auto v = p.run({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "3.0.2\n");
  // Bad values are rejected with status 2: non-numbers, zero, negatives, non-finite values, and
  // values below or above the accepted range.
  for (const char* bad : {"soon", "0", "-5", "nan", "inf", "-inf", "1e308", "0.01", "604801"}) {
    auto r = p.run({"--interval", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("argument --interval: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(p.run({"--bogus"}).code, 2);
  auto help = p.run({"-h"});
  EXPECT_NE(help.out.find("Abre los puertos necesarios en el router mediante UPnP."), std::string::npos);
  EXPECT_NE(help.out.find("Segundos entre renovaciones."), std::string::npos);
}

}  // namespace
}  // namespace zelto
