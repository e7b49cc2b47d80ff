// The ports file is read for every status message (ports_status) and rewritten on each port
// order (set_port_active): both should stay far below the 20 s status period.
#include <benchmark/benchmark.h>

#include "support/bed.h"
#include "upnp/upnp.h"

namespace {

std::string ports_file(int entries) {
  std::string text = "ports:\n";
  for (int i = 0; i < entries; ++i)
    text += "- {Name: P" + std::to_string(i) + ", Protocol: UDP, ExternalPort: " + std::to_string(20000 + i) +
            ", InternalPort: " + std::to_string(20000 + i) + ", Active: true, Description: Puerto, NewLeaseDuration: 130}\n";
  return text;
}

void BM_PortsStatus(benchmark::State& state) {
  zelto::testing::TempDir dir;
  auto path = dir.write("UPNP_conf.yaml", ports_file(int(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(zelto::ports_status(path));
}
BENCHMARK(BM_PortsStatus)->Arg(2)->Arg(50);

void BM_SetPortActive(benchmark::State& state) {
  zelto::testing::TempDir dir;
  auto path = dir.write("UPNP_conf.yaml", ports_file(int(state.range(0))));
  bool on = false;
  for (auto _ : state) benchmark::DoNotOptimize(zelto::set_port_active(path, "P1", on = !on));
}
BENCHMARK(BM_SetPortActive)->Arg(2)->Arg(50);

}  // namespace
