// Costs of the WireGuard server's everyday operations on a server with 250 clients.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <ctime>

#include "common/log.h"
#include "common/text.h"
#include "support/bed.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"
#include "wireguard/native.h"

namespace {

using namespace zelto;
using namespace zelto::wireguard;
using zelto::testing::ScopedEnv;
using zelto::testing::StandInTools;
using zelto::testing::TempDir;

constexpr int kPeers = 250;
// The server's private key text; BM_WgRunsOfOneAdd derives its public key with each loop.
const char* kServerPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

// A fake public key per peer: 43 base64 characters and "=".
std::string fake_key(int i) {
  // The index digits come before the padding, so the keys are distinct for every i, including the
  // preshared keys fake_key(i+1000).
  std::string k = "peer" + std::to_string(i);
  k.resize(43, 'A');
  return k + "=";
}

std::string address_of(int i) { return "10.8." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256); }

// Each peer is wrapped in "### begin clientN" and "### end clientN" lines and has a PresharedKey
// line, and the interface has PostUp and PostDown lines, so the parser sees more than bare peers.
std::string server_text() {
  std::string text = "[Interface]\nPrivateKey = " + std::string(kServerPrivate) +
                     "\nAddress = 10.8.0.1/16\nListenPort = 51820\nPostUp = iptables -A FORWARD -i %i -j ACCEPT\n"
                     "PostDown = iptables -D FORWARD -i %i -j ACCEPT\n";
  for (int i = 0; i < kPeers; ++i)
    text += "\n### begin client" + std::to_string(i) + "\n[Peer]\nPublicKey = " + fake_key(i) +
            "\nPresharedKey = " + fake_key(i + 1000) + "\nAllowedIPs = " + address_of(i) + "/32\n### end client" +
            std::to_string(i) + "\n";
  return text;
}

std::string registry_text() {
  nlohmann::ordered_json reg = nlohmann::ordered_json::object();
  for (int i = 0; i < kPeers; ++i)
    reg["client" + std::to_string(i)] = {{"public_key", fake_key(i)},
                                         {"address", address_of(i)},
                                         {"created", "2025-01-01"},
                                         {"expires", "2026-01-01"},
                                         {"last_handshake", 1700000000 + i}};
  // Indented by two spaces, with ensure_ascii on, so any non-ASCII text would be escaped.
  return reg.dump(2, ' ', true);
}

struct Server {
  TempDir dir;
  // Both texts are built once per Server; reset only writes them out again.
  std::string text = server_text();
  std::string registry = registry_text();
  YAML::Node yaml;
  Server() {
    yaml["wireguard"]["backend"] = "native";
    yaml["wireguard"]["interface"] = "wg0";
    yaml["wireguard"]["server_conf"] = (dir / "wg0.conf").string();
    yaml["wireguard"]["configs_dir"] = (dir / "clients").string();
    yaml["wireguard"]["endpoint_host"] = "vpn.example.test";
    reset();
  }
  // Rewrites the server file and the registry, so every timed add starts from the same 250 clients
  // and finds "nuevo" free again.
  void reset() {
    dir.write("wg0.conf", text, 0600);
    dir.write("clients/clients.json", registry, 0600);
  }
};

void BM_ParseDump250(benchmark::State& state) {
  std::string text = server_text();
  for (auto _ : state) {
    // Each iteration parses the 250-peer text and then writes it back, measuring the full round
    // trip.
    WGConfig cfg = parse(text);
    benchmark::DoNotOptimize(dump(cfg));
  }
}
BENCHMARK(BM_ParseDump250)->Unit(benchmark::kMicrosecond);

void add_client_loop(benchmark::State& state, Server& server) {
  NativeBackend backend{Settings(server.yaml)};
  log::Capture quiet;  // the "tunnel not running" warning on every add
  for (auto _ : state) {
    backend.add_client("nuevo");
    // Timing is paused around the reset, so only add_client is measured and the file rewrites are
    // not.
    state.PauseTiming();
    server.reset();
    state.ResumeTiming();
  }
}

void BM_AddClient250_NoTool(benchmark::State& state) {
  TempDir empty;
  // PATH points to an empty folder, so no `wg` is found and the add measures only the agent's own
  // work.
  ScopedEnv path("PATH", empty.path().string());
  Server server;
  add_client_loop(state, server);
}
BENCHMARK(BM_AddClient250_NoTool)->Unit(benchmark::kMillisecond);

// With the real `wg` (not running): genkey, two pubkeys and one `wg show` per add.
void BM_AddClient250_WithWg(benchmark::State& state) {
  // Skips the benchmark when `wg` cannot be found, since every add here runs the real tool.
  if (!find_wg()) {
    state.SkipWithError("wg not installed");
    return;
  }
  Server server;
  add_client_loop(state, server);
}
BENCHMARK(BM_AddClient250_WithWg)->Unit(benchmark::kMillisecond);

// The same four `wg` runs alone, to tell the agent's own cost from the process starts.
void BM_WgRunsOfOneAdd(benchmark::State& state) {
  if (!find_wg()) {
    state.SkipWithError("wg not installed");
    return;
  }
  for (auto _ : state) {
    std::string k = genkey();
    benchmark::DoNotOptimize(pubkey(k));
    benchmark::DoNotOptimize(pubkey(kServerPrivate));
    // A `wg show` on an interface that does not exist, matching the one such run per add when the
    // tunnel is down.
    benchmark::DoNotOptimize(run_wg({"show", "wg-absent0"}, std::nullopt, false));
  }
}
BENCHMARK(BM_WgRunsOfOneAdd)->Unit(benchmark::kMillisecond);

// connected_clients over a 250-line dump from a stand-in `wg` (two runs: show, show dump).
struct DumpServer : Server {
  StandInTools tools;
  DumpServer() {
    std::string dump = "c2VydmVy\tcHVi\t51820\toff\n";
    std::int64_t now = std::time(nullptr);
    for (int i = 0; i < kPeers; ++i)
      dump += fake_key(i) + "\t(none)\t203.0.113." + std::to_string(i % 250) + ":51820\t" + address_of(i) + "/32\t" +
              std::to_string(i % 2 ? now - 60 : 0) + "\t" + std::to_string(i * 4096) + "\t" +
              std::to_string(i * 1000) + "\toff\n";
    dir.write("dump.txt", dump);
    // The script prints the dump only when its third argument is "dump"; every other call just
    // exits 0, so `wg show wg0` counts as success.
    tools.add("wg", "[ \"$3\" = dump ] && cat '" + (dir / "dump.txt").string() + "'; exit 0");
  }
};

void BM_ConnectedClients250(benchmark::State& state) {
  DumpServer server;
  NativeBackend backend{Settings(server.yaml)};
  backend.connected_clients();  // first pass records the handshakes; later ones only read
  for (auto _ : state) benchmark::DoNotOptimize(backend.connected_clients());
}
BENCHMARK(BM_ConnectedClients250)->Unit(benchmark::kMillisecond);

// The same two wg runs without any parsing, giving the floor for BM_ConnectedClients250.
void BM_ConnectedClients250_WgRunsOnly(benchmark::State& state) {
  DumpServer server;
  NativeBackend backend{Settings(server.yaml)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.is_running());
    benchmark::DoNotOptimize(backend._wg({"show", "wg0", "dump"}));
  }
}
BENCHMARK(BM_ConnectedClients250_WgRunsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
