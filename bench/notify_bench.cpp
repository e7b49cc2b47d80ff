// The notify agent's costs at 250 clients: the CPU of one status message besides the wg runs
// (target under 15 ms), and the resident memory of the running program connected to the
// stand-in backend through minutes of status messages and 100 orders (target under 10 MB).
//
//   notify_bench                       both figures (the memory run lasts NOTIFY_BENCH_SECONDS, 300 by default)
//   notify_bench --benchmark_filter=StatusMessage   the CPU figure alone
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/log.h"
#include "link/notify.h"
#include "network/echo_fixture.h"
#include "support/bed.h"
#include "support/standin_backend.h"
#include "wireguard/native.h"

namespace {

using namespace zelto;
using namespace zelto::testing;

// The number of clients in the server file, in clients.json and in the dump lines that Server250
// builds.
constexpr int kPeers = 250;

// Makes a 44-character key that differs for each peer: "peer" plus the index, padded with 'A' to
// 43 characters, then "=". For example, i=7 gives "peer7", then 38 'A's, then "=".
std::string key_of(int i) {
  std::string k = "peer" + std::to_string(i);
  k.resize(43, 'A');
  return k + "=";
}
std::string address_of(int i) { return "10.9." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256); }

// A native server of 250 clients in a temporary folder, with a stand-in `wg` on PATH whose
// dump lists them (half with a recent handshake).
struct Server250 {
  TempDir dir;
  StandInTools tools;
  // Settings are built in memory: BM_StatusMessage250 hands them straight to Settings, while
  // BM_NotifyResidentMemory adds the backend keys first and writes them to config.yaml.
  YAML::Node yaml;
  Server250() {
    std::string conf = "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\n"
                       "Address = 10.9.0.1/16\nListenPort = 51820\n";
    // Because ordered_json keeps insertion order, clients.json lists client0 to client249 in the
    // order they were created.
    nlohmann::ordered_json reg = nlohmann::ordered_json::object();
    // The first dump line describes the interface; each peer line that follows carries its key,
    // endpoint, allowed IPs, latest handshake and the two transfer counters.
    std::string dump = "c2VydmVy\tcHVi\t51820\toff\n";
    std::int64_t now = std::time(nullptr);
    for (int i = 0; i < kPeers; ++i) {
      std::string name = "client" + std::to_string(i);
      conf += "\n### begin " + name + "\n[Peer]\nPublicKey = " + key_of(i) + "\nAllowedIPs = " + address_of(i) +
              "/32\n### end " + name + "\n";
      reg[name] = {{"public_key", key_of(i)}, {"address", address_of(i)}, {"created", "2025-01-01"}};
      // Odd clients have a handshake 60 s old and even ones have 0, so 125 of the 250 look
      // recently seen; the transfer counters grow with i (i*4096 and i*1000).
      dump += key_of(i) + "\t(none)\t198.51.100." + std::to_string(i % 250) + ":51820\t" + address_of(i) + "/32\t" +
              std::to_string(i % 2 ? now - 60 : 0) + "\t" + std::to_string(i * 4096) + "\t" + std::to_string(i * 1000) +
              "\toff\n";
    }
    dir.write("data/wgbench0.conf", conf, 0600);
    dir.write("data/clients/clients.json", reg.dump(2), 0600);
    dir.write("dump.txt", dump);
    // show <if> dump: the peers; show <if>: running; genkey/pubkey: fixed keys; set: accepted.
    tools.add("wg", "case \"$1\" in show) [ \"$3\" = dump ] && cat '" + (dir / "dump.txt").string() +
                        "'; exit 0;; genkey) echo 'aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8taGk='; exit 0;; "
                        "pubkey) echo 'cHViLWtleS1wdWIta2V5LXB1Yi1rZXktcHViLWtleS0='; exit 0;; *) exit 0;; esac");
    // The public-IP services and the UPnP root both point at the loopback port from
    // closed_loopback_port(), so those lookups stay on this machine.
    std::string closed = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
    yaml["data_dir"] = (dir / "data").string();
    yaml["device_id"] = "bench-device";
    yaml["wireguard"]["backend"] = "native";
    yaml["wireguard"]["interface"] = "wgbench0";
    yaml["wireguard"]["server_conf"] = (dir / "data" / "wgbench0.conf").string();
    yaml["wireguard"]["configs_dir"] = (dir / "data" / "clients").string();
    yaml["wireguard"]["endpoint_host"] = "vpn.example.test";
    yaml["network"]["public_ip_services"].push_back(closed);
    yaml["network"]["probe_host"] = "127.0.0.1";
    yaml["upnp"]["root_url"] = closed;
    // Holds one active UDP entry named VPN on 51820, which is the name the port orders in
    // BM_NotifyResidentMemory switch.
    dir.write("data/UPNP_conf.yaml", "- {Name: VPN, Protocol: UDP, ExternalPort: 51820, Active: true}\n");
  }
};

void BM_StatusMessage250(benchmark::State& state) {
  Server250 server;
  NotifyContext ctx;
  ctx.settings = Settings(server.yaml);
  ctx.backend = std::make_shared<wireguard::NativeBackend>(ctx.settings);
  log::Capture quiet;
  build_status_message(ctx, true);  // the diagnosis is stored; messages 2 to 6 reuse it
  for (auto _ : state) benchmark::DoNotOptimize(build_status_message(ctx, false));
  state.SetLabel("CPU of this thread, wg runs excluded; target < 15 ms");
}
// Without UseRealTime the figure is CPU time, so the time spent waiting for the wg child processes
// is not counted; MinTime(3) makes the run last at least 3 seconds.
BENCHMARK(BM_StatusMessage250)->Unit(benchmark::kMillisecond)->MinTime(3);

// Reads the VmRSS line from /proc/<pid>/status; stol skips the spaces and stops before " kB", so
// "VmRSS:   8123 kB" gives 8123. If the file or the line is missing, for example because the
// process is gone, it returns -1.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_NotifyResidentMemory(benchmark::State& state) {
  const char* env = std::getenv("NOTIFY_BENCH_SECONDS");
  // atoi gives 0 for text that is not a number, so the loop below stops at its first check and
  // only the final reading is taken.
  int seconds = env ? std::atoi(env) : 300;
  for (auto _ : state) {
    Server250 server;
    StandinBackend backend;
    // Both keys must be set before the YAML is written out, so that the agent connects to this
    // in-process backend.
    server.yaml["backend"]["url"] = backend.url();
    server.yaml["network"]["probe_port"] = backend.port();
    YAML::Emitter out;
    out << server.yaml;
    fs::path config = server.dir.write("config.yaml", out.c_str());
    server.dir.write("data/agent.yaml", "device_token: bench\nemail: bench@example.org\nws_token: bench-token\n", 0600);
    BackgroundProcess notify({ZELTO_AGENT_EXE, "notify", "--config", config.string()});
    // Orders are sent only once the agent's commands connection is open, so that they reach a live
    // connection.
    wait_until([&] { return backend.open_connections("commands") == 1; }, 30);
    long peak = 0;
    int orders = 0;
    auto start = std::chrono::steady_clock::now();
    for (int tick = 0;; ++tick) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed >= seconds) break;
      // 100 orders spread over the first part of the run: adds, deletes, port switches.
      if (orders < 100 && tick % 2 == 0) {
        int n = orders++;
        // The pattern repeats every three orders: n=0 adds bench0, n=1 deletes bench0 again, and
        // n=2 switches VPN OFF (2%2=0), while n=5 switches it ON.
        if (n % 3 == 0)
          backend.send_order({{"mode", "add"}, {"name", "bench" + std::to_string(n)}, {"comment", "bench"}});
        else if (n % 3 == 1)
          backend.send_order({{"mode", "delete"}, {"name", "bench" + std::to_string(n - 1)}});
        else
          backend.send_order({{"mode", "port"}, {"port", "VPN"}, {"action", n % 2 ? "ON" : "OFF"}});
      }
      // Since peak starts at 0, a -1 reading from a vanished process never raises it.
      peak = std::max(peak, rss_kib(notify.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    long last = rss_kib(notify.pid());
    peak = std::max(peak, last);
    std::size_t posts = backend.posts().size();
    // Only the frames on the last status connection are counted, so messages sent before a
    // reconnect are left out.
    std::size_t statuses = backend.connections("status").empty() ? 0 : backend.connections("status").back()["frames"].size();
    // VmRSS is in KiB, so dividing by 1024 gives the MB figure that is compared with the 10 MB
    // target.
    state.counters["rss_final_MB"] = double(last) / 1024.0;
    state.counters["rss_peak_MB"] = double(peak) / 1024.0;
    state.counters["orders"] = orders;
    state.counters["posts"] = double(posts);
    state.counters["status_msgs"] = double(statuses);
    state.SetLabel("resident memory of notify after " + std::to_string(seconds) + " s; target < 10 MB");
    std::cout << "notify resident memory: final " << double(last) / 1024.0 << " MB, peak " << double(peak) / 1024.0
              << " MB (target < 10 MB) after " << seconds << " s, " << orders << " orders, " << posts << " posts, "
              << statuses << " status messages on the last connection" << std::endl;
  }
}
// A single iteration, timed by the wall clock, because each iteration starts a whole agent and
// runs for the full NOTIFY_BENCH_SECONDS.
BENCHMARK(BM_NotifyResidentMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
