// `zelto status --quick` on a linked machine with 250 clients and fresh status files, against
// the floor of the two `wg` runs that any report of the clients needs (show, then show dump).
// Target: under 30 ms on this machine.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <map>

#include "cli/status.h"
#include "cli/systemd.h"
#include "common/process.h"
#include "support/bed.h"

namespace {

using namespace zelto;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

constexpr int kClients = 250;
constexpr double kTargetMs = 30;

std::string key_of(int i) {
  std::string k = "peer" + std::to_string(i);
  k.resize(43, 'A');
  return k + "=";
}
std::string address_of(int i) { return "10.8." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256); }

// The machine: config, agent.yaml, fresh estado.json and upnp_estado.json, the server file with
// 250 named peers; `wg` (compiled: one process start, like the real tool) and `systemctl`
// stand-ins answer as on a serving machine.
struct LinkedMachine {
  TempDir dir;
  StandInTools tools;
  LinkedMachine() {
    const std::string data = (dir / "data").string();
    dir.write("config.yaml", "data_dir: " + data + "\nupnp_conf: " + data + "/UPNP_conf.yaml\nwireguard:\n  backend: native\n"
              "  interface: wg0\n  server_conf: " + (dir / "wg0.conf").string() + "\n  configs_dir: " + data + "/clients\n"
              "network:\n  probe_host: 127.0.0.1\n  public_ip_services: ['http://127.0.0.1:9/']\n");
    dir.write("data/agent.yaml", "device_token: d\nemail: ana@example.com\nws_token: w\nvpn_name: Casa\nvpn_port: 51820\n", 0600);
    std::string server = "[Interface]\nPrivateKey = dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\nAddress = 10.8.0.1/16\nListenPort = 51820\n";
    std::string dump = "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n";
    const long long now = std::time(nullptr);
    for (int i = 0; i < kClients; ++i) {
      server += "\n### begin client" + std::to_string(i) + "\n[Peer]\nPublicKey = " + key_of(i) + "\nAllowedIPs = " +
                address_of(i) + "/32\n### end client" + std::to_string(i) + "\n";
      dump += key_of(i) + "\t(none)\t198.51.100.4:" + std::to_string(1000 + i) + "\t" + address_of(i) + "/32\t" +
              std::to_string(i % 3 ? now - 60 * i : 0) + "\t1000\t2000\toff\n";
    }
    dir.write("wg0.conf", server, 0600);
    dir.write("dump.txt", dump);
    fs::copy_file(BENCH_WG_STANDIN, tools.dir() / "wg", fs::copy_options::overwrite_existing);
    ::setenv("ZELTO_BENCH_WG_DUMP", (dir / "dump.txt").c_str(), 1);
    tools.add("systemctl", "case $1 in is-active) s=active ;; *) s=enabled ;; esac\nshift\nfor u in \"$@\"; do echo $s; done");
    dir.write("root/run/systemd/system/.keep", "");
  }
  // Status files are rewritten before each measurement so that they stay fresh.
  void refresh() const {
    const std::string ts = std::to_string(std::time(nullptr));
    dir.write("data/estado.json", "{\"ts\": " + ts + ", \"status_connected\": true, \"commands_connected\": true, "
              "\"public_ip\": \"203.0.113.9\", \"local_ip\": \"192.168.1.20\", \"link\": {\"label\": \"eth0\", \"speed_mbps\": 1000}, "
              "\"upnp\": {\"classification\": \"upnp_ok\"}, \"relay\": {\"mode\": \"direct\"}}");
    dir.write("data/upnp_estado.json", "{\"router\": true, \"opened\": [\"VPN UDP/51820\"], \"closed\": [], \"errors\": [], \"ts\": " + ts + "}");
  }
  std::string config() const { return (dir / "config.yaml").string(); }
};

LinkedMachine& machine() {
  static LinkedMachine m;
  return m;
}



// The whole program as a person starts it (this machine has no systemd: no systemctl runs).
void StatusQuickProgram(benchmark::State& state) {
  machine().refresh();
  for (auto _ : state) {
    RunResult r = run_process({ZELTO_AGENT_EXE, "zelto", "--config", machine().config(), "status", "--quick"});
    // Without systemd here the server counts as stopped (2); anything else is a failure.
    if (r.code != 0 && r.code != 2) state.SkipWithError(("status ended with " + std::to_string(r.code) + ": " + r.err).c_str());
    benchmark::DoNotOptimize(r.out);
  }
}
BENCHMARK(StatusQuickProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The report in a forked child with systemd in charge (the two systemctl questions included).
void StatusQuickWithSystemd(benchmark::State& state) {
  machine().refresh();
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      cli::set_system_root(machine().dir / "root");
      cli::StatusOptions o;
      o.quick = true;
      o.config = machine().config();
      ::_exit(cli::cmd_status(o));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the report did not end with 0");
  }
}
BENCHMARK(StatusQuickWithSystemd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: `wg show wg0` and `wg show wg0 dump` started back to back.
void FloorTwoWgRuns(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_process({"wg", "show", "wg0"}));
    benchmark::DoNotOptimize(run_process({"wg", "show", "wg0", "dump"}));
  }
}
BENCHMARK(FloorTwoWgRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's mean wall time per iteration, for the summary.
class Keeper : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  auto get = [&](const std::string& prefix) {
    for (const auto& [name, v] : keeper.ms)
      if (name.rfind(prefix, 0) == 0) return v;
    return -1.0;
  };
  double program = get("StatusQuickProgram"), forked = get("StatusQuickWithSystemd"), floor = get("FloorTwoWgRuns");
  if (program > 0 && floor > 0) {
    std::printf("\nzelto status --quick (250 clients, fresh files): %.1f ms, target < %.0f ms: %s\n", program, kTargetMs,
                program < kTargetMs ? "met" : "NOT met");
    std::printf("  ratio to the floor of two wg runs (%.1f ms): %.2f\n", floor, program / floor);
  }
  if (forked > 0 && floor > 0)
    std::printf("  the report with systemd in charge (forked, two systemctl runs more): %.1f ms, ratio %.2f\n", forked,
                forked / floor);
  benchmark::Shutdown();
  return 0;
}
