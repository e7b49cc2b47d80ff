// The health record: on this machine, and against a fake /proc and /sys tree.
#include "link/sysinfo.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "common/platform.h"
#include "network/echo_fixture.h"

namespace zelto {
namespace {

using namespace zelto::testing;

// ordered_json keeps insertion order, so this list shows the order in which system_info wrote its
// keys.
std::vector<std::string> keys_of(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// Settings whose echo service is a closed loopback port: a lookup finds nothing, fast.
Settings offline() { return network_settings({"http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/"}); }

// The address is passed in, so no lookup is made. "CPU temp" is expected only if this machine has
// a sensor, and then sits between "Memory usage" and "Usage of /".
TEST(SystemInfo, ThisMachine) {
  auto record = system_info(offline(), std::string("198.51.100.9"));
  auto keys = keys_of(record);
  std::vector<std::string> expected = {"System load", "Up time", "Memory usage"};
  if (record.contains("CPU temp")) expected.push_back("CPU temp");
  for (const char* k : {"Usage of /", "IP", "OS"}) expected.push_back(k);
  EXPECT_EQ(keys, expected) << record.dump();

  // regex_match must match the whole value, and a missing key reads as "" and fails every pattern.
  auto matches = [&](const char* key, const char* pattern) {
    std::string value = record.value(key, "");
    EXPECT_TRUE(std::regex_match(value, std::regex(pattern))) << key << ": " << value;
  };
  matches("System load", R"(\d+\.\d\d, \d+\.\d\d, \d+\.\d\d)");
  matches("Up time", R"((\d+ days, )?\d+:\d\d)");
  // A size is either whole bytes ending in B, or one decimal and a unit letter, as in "37% of
  // 3.8G".
  matches("Memory usage", R"(\d{1,3}% of \d+(B|\.\d[KMGTP]))");
  matches("Usage of /", R"(\d{1,3}% of \d+(B|\.\d[KMGTP]))");
  if (record.contains("CPU temp")) matches("CPU temp", R"(-?\d+°C)");
  EXPECT_EQ(record["IP"], "198.51.100.9");
  matches("OS", R"(Linux \S+)");
}

// Below 1024 the size is whole bytes. Each further division by 1024 moves one unit, up to P, which
// is kept even past 1024 P. For example, K*K-1 = 1048575 is still under 1024 K, so it stays in K
// and rounds to 1024.0K. Likewise 4096000000 / 1024^3 is about 3.81, giving 3.8G.
TEST(SystemInfo, HumanSizes) {
  const double K = 1024, T = K * K * K * K;
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0B"},           {512, "512B"},        {1023, "1023B"},     {1024, "1.0K"},
      {1536, "1.5K"},      {K * K - 1, "1024.0K"}, {4096000000, "3.8G"}, {1023 * T, "1023.0T"},
      {1024 * T, "1.0P"},  {1024 * 1024 * T, "1024.0P"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

// Seconds are dropped rather than rounded, so 59 gives 0:00. The days prefix appears from 86400
// on. 274079 seconds is 3 days, 4 hours, 7 minutes and 59 seconds, which prints as 3 days, 4:07.
TEST(SystemInfo, UpTimes) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0:00"},       {59, "0:00"},         {60, "0:01"},
      {3599, "0:59"},    {3600, "1:00"},       {86399, "23:59"},
      {86400, "1 days, 0:00"}, {86400 + 300, "1 days, 0:05"}, {3 * 86400 + 4 * 3600 + 7 * 60 + 59, "3 days, 4:07"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_uptime(seconds), text) << seconds;
}

// Builds a fake /proc/stat with the busy count in the user field and the idle count in the idle
// field, on both the total and cpu0 lines. The boot time goes on the btime line.
std::string stat_file(long long boot, unsigned long long busy, unsigned long long idle) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n" +
         "cpu0 " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n" +
         "intr 1 2 3\nctxt 100\nbtime " + std::to_string(boot) + "\nprocesses 10\n";
}

// The boot time is 86710 seconds ago, which shows as 1 days, 0:05. Memory counts MemAvailable
// rather than MemFree: (4000000 - 2520000) / 4000000 gives 37%, and 4000000 kB gives 3.8G. The
// coretemp group wins over acpitz, and its temp1 reading of 52000 is taken before temp2.
TEST(SystemInfo, ValuesFromAFakeRoot) {
  TempDir root;
  long long now = static_cast<long long>(std::time(nullptr));
  root.write("proc/loadavg", "0.42 0.351 0.3 1/123 4567\n");
  root.write("proc/stat", stat_file(now - (86400 + 300 + 10), 100, 900));
  root.write("proc/meminfo", "MemTotal:        4000000 kB\nMemFree:          100000 kB\nMemAvailable:    2520000 kB\n");
  root.write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  root.write("sys/class/hwmon/hwmon0/temp1_input", "40000\n");
  root.write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  root.write("sys/class/hwmon/hwmon1/temp1_input", "52000\n");
  root.write("sys/class/hwmon/hwmon1/temp2_input", "55000\n");

  auto record = system_info(offline(), std::string("203.0.113.5"), root.path());
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"System load", "Up time", "Memory usage", "CPU temp", "Usage of /", "IP", "OS"}));
  // Load averages print with two decimals, so 0.351 becomes 0.35 and 0.3 becomes 0.30.
  EXPECT_EQ(record["System load"], "0.42, 0.35, 0.30");
  EXPECT_EQ(record["Up time"], "1 days, 0:05");
  EXPECT_EQ(record["Memory usage"], "37% of 3.8G");
  EXPECT_EQ(record["CPU temp"], "52°C");
  EXPECT_EQ(record["IP"], "203.0.113.5");
}

// Readings are millidegrees with the fraction dropped, so 61400 gives 61°C. Named groups k10temp,
// coretemp and cpu_thermal are preferred over others, with cpu_thermal ranked ahead of coretemp.
// Entries with no numeric reading are skipped. Thermal zones are used only when hwmon yields
// nothing. Devices and inputs sort by number, so hwmon2 comes before hwmon10 and temp1 before
// temp10.
TEST(SystemInfo, SensorChoice) {
  struct Sensor {
    std::string path, content;
  };
  struct Case {
    const char* what;
    std::vector<Sensor> files;
    std::optional<std::string> temp;
  };
  const std::vector<Case> cases = {
      {"preferred group beats the first",
       {{"hwmon/hwmon0/name", "nvme"}, {"hwmon/hwmon0/temp1_input", "38000"},
        {"hwmon/hwmon1/name", "k10temp"}, {"hwmon/hwmon1/temp1_input", "61400"}},
       "61°C"},
      {"order of the preferred list",
       {{"hwmon/hwmon0/name", "coretemp"}, {"hwmon/hwmon0/temp1_input", "50000"},
        {"hwmon/hwmon1/name", "cpu_thermal"}, {"hwmon/hwmon1/temp1_input", "47000"}},
       "47°C"},
      {"no preferred group: the first with a reading",
       {{"hwmon/hwmon0/name", "acpitz"}, {"hwmon/hwmon0/temp1_input", "45000"},
        {"hwmon/hwmon1/name", "nvme"}, {"hwmon/hwmon1/temp1_input", "38000"}},
       "45°C"},
      {"unnamed group only", {{"hwmon/hwmon3/temp1_input", "47200"}}, "47°C"},
      {"preferred group without a reading",
       {{"hwmon/hwmon0/name", "coretemp"}, {"hwmon/hwmon0/temp1_input", "n/a"},
        {"hwmon/hwmon1/name", "acpitz"}, {"hwmon/hwmon1/temp1_input", "40000"}},
       "40°C"},
      {"thermal zones when hwmon has none",
       {{"thermal/thermal_zone0/type", "acpitz"}, {"thermal/thermal_zone0/temp", "41000"},
        {"thermal/thermal_zone1/type", "cpu-thermal"}, {"thermal/thermal_zone1/temp", "50000"}},
       "50°C"},
      {"hwmon present: thermal zones unused",
       {{"hwmon/hwmon0/name", "nvme"}, {"hwmon/hwmon0/temp1_input", "38000"},
        {"thermal/thermal_zone0/type", "cpu-thermal"}, {"thermal/thermal_zone0/temp", "50000"}},
       "38°C"},
      {"the package's input comes first when there are ten or more",
       {{"hwmon/hwmon0/name", "coretemp"}, {"hwmon/hwmon0/temp1_input", "71000"},
        {"hwmon/hwmon0/temp2_input", "45000"}, {"hwmon/hwmon0/temp10_input", "40000"},
        {"hwmon/hwmon0/temp11_input", "41000"}},
       "71°C"},
      {"devices counted by number too",
       {{"hwmon/hwmon10/name", "acpitz"}, {"hwmon/hwmon10/temp1_input", "30000"},
        {"hwmon/hwmon2/name", "nvme"}, {"hwmon/hwmon2/temp1_input", "45000"}},
       "45°C"},
      {"no sensors", {{"hwmon/hwmon0/name", "acpitz"}}, std::nullopt},
  };
  // Each case gets its own fresh root, so no sensor carries over between cases.
  for (const auto& c : cases) {
    TempDir root;
    // Every file is written under sys/class with a trailing newline, as the kernel writes them.
    for (const auto& f : c.files) root.write("sys/class/" + f.path, f.content + "\n");
    auto record = system_info(offline(), std::string("x"), root.path());
    if (c.temp)
      EXPECT_EQ(record.value("CPU temp", "<absent>"), *c.temp) << c.what;
    else
      EXPECT_FALSE(record.contains("CPU temp")) << c.what;
  }
}

// With no loadavg, "System load" becomes the processor's busy share since the previous call, so
// state carries between calls. The first value only needs to be a percentage. The second is 30
// busy out of 30 + 70 ticks, which gives 30%.
TEST(SystemInfo, ProcessorUseWhenThereAreNoLoadAverages) {
  TempDir root;
  root.write("proc/stat", stat_file(0, 1000, 9000));
  auto first = system_info(offline(), std::string("x"), root.path());
  EXPECT_TRUE(std::regex_match(first["System load"].get<std::string>(), std::regex(R"(\d{1,3}%)"))) << first.dump();
  root.write("proc/stat", stat_file(0, 1030, 9070));  // 30 busy of 100 since the last reading
  EXPECT_EQ(system_info(offline(), std::string("x"), root.path())["System load"], "30%");
}

// Keys whose source is missing are left out, while the rest keep their order. A total of 1 kB with
// 1 kB available gives 0% of 1.0K. An empty address shows as N/A.
TEST(SystemInfo, KeysLeftOutKeepTheOrder) {
  TempDir root;
  root.write("proc/meminfo", "MemTotal: 1 kB\nMemAvailable: 1 kB\n");
  auto record = system_info(offline(), std::string(""), root.path());
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"Memory usage", "Usage of /", "IP", "OS"}));
  EXPECT_EQ(record["Memory usage"], "0% of 1.0K");
  EXPECT_EQ(record["IP"], "N/A");

  set_platform(Platform::Windows);  // the system disk is then C:\, which this machine lacks
  // SystemDrive is cleared for this scope, so the disk checked is the default one the code
  // chooses.
  ScopedEnv drive("SystemDrive", std::nullopt);
  auto windows = system_info(offline(), std::string(""), root.path());
  // The platform is restored straight after the call, so the checks below and later tests run as
  // Linux. The disk usage key is absent, and the OS text starts with "Windows ".
  set_platform(Platform::Linux);
  EXPECT_EQ(keys_of(windows), (std::vector<std::string>{"Memory usage", "IP", "OS"}));
  EXPECT_EQ(windows["OS"].get<std::string>().rfind("Windows ", 0), 0u);
}

// Only a missing address triggers a lookup. An empty string gives N/A and a given address is used
// as is, neither of which contacts the echo service. The one lookup makes exactly one hit, and a
// lookup against the closed port falls back to N/A.
TEST(SystemInfo, AddressLookupOnlyWhenNoneIsGiven) {
  EchoServer echo("198.51.100.77");
  auto settings = network_settings({echo.url("/text")});
  TempDir root;
  EXPECT_EQ(system_info(settings, std::string(""), root.path())["IP"], "N/A");
  EXPECT_EQ(system_info(settings, std::string("192.0.2.8"), root.path())["IP"], "192.0.2.8");
  EXPECT_TRUE(echo.hits().empty());
  EXPECT_EQ(system_info(settings, std::nullopt, root.path())["IP"], "198.51.100.77");
  EXPECT_EQ(echo.hits().size(), 1u);
  EXPECT_EQ(system_info(offline(), std::nullopt, root.path())["IP"], "N/A");
}

}  // namespace
}  // namespace zelto
