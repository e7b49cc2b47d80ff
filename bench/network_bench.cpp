// Costs paid on every status message: the health record (with the address already known, so
// no network) and the link information (one `ip` run on Linux), plus the speed-text reader.
#include <benchmark/benchmark.h>

#include "link/sysinfo.h"
#include "network/netinfo.h"

namespace {

void BM_SystemInfo(benchmark::State& state) {
  zelto::Settings settings;
  for (auto _ : state) benchmark::DoNotOptimize(zelto::system_info(settings, std::string("198.51.100.9")));
}
BENCHMARK(BM_SystemInfo)->Unit(benchmark::kMicrosecond);

void BM_LinkInfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelto::link_info());
}
BENCHMARK(BM_LinkInfo)->Unit(benchmark::kMillisecond);

void BM_SpeedToMbps(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelto::speed_to_mbps("866.7 MBit/s"));
}
BENCHMARK(BM_SpeedToMbps);

}  // namespace
