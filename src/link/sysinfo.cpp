/*
 * Gathers the host figures for the status message's "system" record from /proc, /sys, statvfs and
 * uname, all under a given root so another tree can stand in for the live system. Each figure has
 * its own reader that returns nullopt when its source is missing or malformed. put_if adds a key
 * only for figures that were read, so one failing reading removes only its own key. Processor use
 * compares with the previous /proc/stat sample, kept under a mutex in function-static state shared
 * by every call in the process. IP and OS are always set.
 */
#include "link/sysinfo.h"

#include <fmt/format.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/platform.h"
#include "common/text.h"
#include "network/netutil.h"

namespace zelto {
namespace fs = std::filesystem;

namespace {

// Sensor groups that carry the processor's temperature, best first.
const std::array<const char*, 5> CPU_SENSOR_GROUPS = {"cpu_thermal", "coretemp", "k10temp", "soc_thermal", "cpu-thermal"};

// Reads the whole file; gives nothing when it cannot be opened or reading fails.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Takes the first three fields, each with two decimals: "0.5 0.25 1 ..." gives "0.50, 0.25, 1.00".
// One unparseable field gives nothing.
std::optional<std::string> load_averages(const fs::path& root) {
  auto text = read_text(root / "proc/loadavg");
  if (!text) return std::nullopt;
  auto words = split_ws(*text);
  if (words.size() < 3) return std::nullopt;
  std::vector<std::string> parts;
  for (int i = 0; i < 3; ++i) {
    auto v = parse_double(words[i]);
    if (!v) return std::nullopt;
    parts.push_back(fmt::format("{:.2f}", *v));
  }
  return join(parts, ", ");
}

struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

// Only the aggregate line, whose first word is exactly "cpu", is read. Fields 4 and 5 (idle,
// iowait) count as idle; for example, "cpu 10 0 5 80 5" gives a total of 100, an idle time of 85
// and a busy time of 15. A negative or unparseable field gives nothing.
std::optional<CpuTimes> cpu_times(const std::string& stat) {
  for (const auto& line : split_lines(stat)) {
    auto words = split_ws(line);
    if (words.empty() || words[0] != "cpu") continue;
    CpuTimes t;
    unsigned long long idle = 0;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    for (size_t i = 1; i < words.size() && i <= 8; ++i) {
      auto v = parse_int(words[i]);
      if (!v || *v < 0) return std::nullopt;
      t.total += static_cast<unsigned long long>(*v);
      if (i == 4 || i == 5) idle += static_cast<unsigned long long>(*v);
    }
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

// Processor use since the previous reading in this process; the first reading gives 0.
std::optional<std::string> cpu_use(const fs::path& root) {
  static std::mutex mu;
  static std::optional<CpuTimes> previous;
  auto stat = read_text(root / "proc/stat");
  if (!stat) return std::nullopt;
  auto now = cpu_times(*stat);
  if (!now) return std::nullopt;
  std::lock_guard lock(mu);
  double percent = 0;
  // Zero unless the total grew and the busy time did not go back. For example, a previous sample
  // of 15/100 and a current one of 45/200 give 30%.
  if (previous && now->total > previous->total && now->busy >= previous->busy)
    percent = 100.0 * double(now->busy - previous->busy) / double(now->total - previous->total);
  previous = now;
  return fmt::format("{:.0f}%", std::clamp(percent, 0.0, 100.0));
}

std::optional<std::string> up_time(const fs::path& root) {
  auto stat = read_text(root / "proc/stat");
  if (!stat) return std::nullopt;
  for (const auto& line : split_lines(*stat)) {
    auto words = split_ws(line);
    // btime is the boot time in seconds since the epoch; a clock set before it gives an uptime of
    // 0, not a negative one.
    if (words.size() < 2 || words[0] != "btime") continue;
    auto boot = parse_int(words[1]);
    if (!boot) return std::nullopt;
    long long seconds = static_cast<long long>(std::time(nullptr)) - *boot;
    return format_uptime(std::max(0LL, seconds));
  }
  return std::nullopt;
}

std::optional<std::string> memory_usage(const fs::path& root) {
  auto text = read_text(root / "proc/meminfo");
  if (!text) return std::nullopt;
  std::map<std::string, double> kib;
  for (const auto& line : split_lines(*text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto words = split_ws(line.substr(colon + 1));
    if (words.empty()) continue;
    // Keys are the text before the colon, and values are the first number after it, in kB.
    if (auto v = parse_double(words[0])) kib[line.substr(0, colon)] = *v;
  }
  auto total = kib.find("MemTotal");
  if (total == kib.end() || total->second <= 0) return std::nullopt;
  double available;
  if (auto a = kib.find("MemAvailable"); a != kib.end())
    available = a->second;
  else  // kernels before 3.14
    available = kib["MemFree"] + kib["Buffers"] + kib["Cached"];
  // For example, a MemTotal of 8000000 and a MemAvailable of 2000000 give "75% of 7.6G".
  double percent = 100.0 * (total->second - available) / total->second;
  return fmt::format("{:.0f}% of {}", std::clamp(percent, 0.0, 100.0), human_size(total->second * 1024));
}

struct SensorGroup {
  std::string name;
  std::vector<double> readings;  // degrees Celsius, in the order read
};

// Paths in the order a person counts: runs of digits compare by their value, so "temp2_input"
// comes before "temp10_input" and "hwmon2" before "hwmon10" (the first input is the package's).
bool natural_less(const fs::path& a_path, const fs::path& b_path) {
  const std::string a = a_path.string(), b = b_path.string();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t i0 = i, j0 = j;
      while (i0 < a.size() && a[i0] == '0') ++i0;  // leading zeros do not count
      while (j0 < b.size() && b[j0] == '0') ++j0;
      size_t i1 = i0, j1 = j0;
      while (i1 < a.size() && digit(a[i1])) ++i1;
      while (j1 < b.size() && digit(b[j1])) ++j1;
      // A longer run of significant digits is the larger number; runs of equal length compare
      // character by character.
      if (i1 - i0 != j1 - j0) return i1 - i0 < j1 - j0;
      if (int c = a.compare(i0, i1 - i0, b, j0, j1 - j0); c != 0) return c < 0;
      i = i1;
      j = j1;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // When one path is a prefix of the other by value, the one with less left over comes first.
  if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
  return a < b;  // equal by value ("temp01" and "temp1"): any fixed order
}

// A missing or unreadable directory gives an empty list; an error while iterating stops the
// listing without throwing.
std::vector<fs::path> sorted_glob(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (starts_with(it->path().filename().string(), prefix)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), natural_less);
  return out;
}

// Groups keep the order in which their names were first seen, and readings with the same name join
// one group.
void add_reading(std::vector<SensorGroup>& groups, const std::string& name, double celsius) {
  auto g = std::find_if(groups.begin(), groups.end(), [&](const SensorGroup& s) { return s.name == name; });
  if (g == groups.end()) g = groups.insert(groups.end(), SensorGroup{name, {}});
  g->readings.push_back(celsius);
}

std::optional<double> millidegrees(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  auto v = parse_double(*text);
  if (!v) return std::nullopt;
  // For example, "45000" gives 45.0 degrees.
  return *v / 1000.0;
}

// hwmon sensors by their device's name; the thermal zones only where hwmon has none.
std::vector<SensorGroup> sensor_groups(const fs::path& root) {
  std::vector<SensorGroup> groups;
  std::vector<fs::path> inputs;
  for (const auto& hw : sorted_glob(root / "sys/class/hwmon", "hwmon"))
    for (const auto& dir : {hw, hw / "device"})
      for (const auto& f : sorted_glob(dir, "temp"))
        if (ends_with(f.filename().string(), "_input")) inputs.push_back(f);
  // Inputs from every hwmon directory are sorted together, so within a group the first reading is
  // the lowest-numbered input.
  std::sort(inputs.begin(), inputs.end(), natural_less);
  for (const auto& input : inputs) {
    auto celsius = millidegrees(input);
    if (!celsius) continue;
    // The name comes from the directory holding the input, so inputs under device/ use that
    // directory's name file; without one, they fall into a group with the empty name.
    add_reading(groups, trim(read_text(input.parent_path() / "name").value_or("")), *celsius);
  }
  // Thermal zones are skipped whenever any hwmon input file exists, even when none of them could
  // be read.
  if (!inputs.empty()) return groups;
  for (const auto& zone : sorted_glob(root / "sys/class/thermal", "thermal_zone")) {
    auto celsius = millidegrees(zone / "temp");
    if (!celsius) continue;
    add_reading(groups, trim(read_text(zone / "type").value_or("")), *celsius);
  }
  return groups;
}

std::optional<std::string> cpu_temperature(const fs::path& root) {
  auto groups = sensor_groups(root);
  const SensorGroup* chosen = nullptr;
  // The first listed group with readings wins; otherwise the first group found with readings is
  // used, whatever its name.
  for (const char* name : CPU_SENSOR_GROUPS) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const SensorGroup& s) { return s.name == name && !s.readings.empty(); });
    if (g != groups.end()) {
      chosen = &*g;
      break;
    }
  }
  if (!chosen) {
    auto g = std::find_if(groups.begin(), groups.end(), [](const SensorGroup& s) { return !s.readings.empty(); });
    if (g != groups.end()) chosen = &*g;
  }
  if (!chosen) return std::nullopt;
  // Rounded to whole degrees: 45.6 gives "46°C".
  return fmt::format("{:.0f}°C", chosen->readings.front());
}

fs::path system_disk(const fs::path& root) {
  // On Windows, root is ignored and the drive from SystemDrive is used, or C: when it is unset or
  // empty.
  if (!is_windows()) return root;
  const char* drive = std::getenv("SystemDrive");
  return std::string(drive && *drive ? drive : "C:") + "\\";
}

// Used over used plus what ordinary users may still take, as df shows it.
std::optional<std::string> disk_usage(const fs::path& disk) {
  struct statvfs st {};
  if (::statvfs(disk.c_str(), &st) != 0) return std::nullopt;
  // The fragment size is used when it is set, and the block size when it is 0.
  double unit = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
  double total = static_cast<double>(st.f_blocks) * unit;
  double used = static_cast<double>(st.f_blocks - st.f_bfree) * unit;
  double avail = static_cast<double>(st.f_bavail) * unit;
  // Blocks kept for the superuser are left out of the denominator, so 60G used with 40G available
  // gives 60% even on a larger disk.
  double percent = used + avail > 0 ? 100.0 * used / (used + avail) : 0.0;
  return fmt::format("{:.0f}% of {}", percent, human_size(total));
}

std::string os_text() {
  struct utsname u {};
  // An empty release when uname fails, leaving only the system name and a space.
  std::string release = ::uname(&u) == 0 ? u.release : "";
  return platform_system_name() + " " + release;
}

template <class F>
void put_if(nlohmann::ordered_json& record, const char* key, F&& read) {
  // Catches everything, including non-standard exceptions, so that no reading can stop the record.
  try {
    if (auto v = read()) record[key] = *v;
  } catch (...) {
    // A reading that fails only leaves out its own key.
  }
}

}  // namespace

// Divides by 1024 until the value drops below 1024: 500 gives "500B" and 1536 gives "1.5K"; 1024^5
// bytes or more are shown in P.
std::string human_size(double bytes) {
  static const char* const units[] = {"B", "K", "M", "G", "T"};
  double size = bytes;
  for (const char* unit : units) {
    if (size < 1024) {
      // Compares pointers into the same array, so only the first unit prints whole bytes without a
      // decimal.
      if (unit == units[0]) return fmt::format("{}B", static_cast<long long>(size));
      return fmt::format("{:.1f}{}", size, unit);
    }
    size /= 1024;
  }
  return fmt::format("{:.1f}P", size);
}

// 90061 seconds give "1 days, 1:01" and 3700 seconds give "1:01"; the day count keeps "days" even
// for one day.
std::string format_uptime(long long seconds) {
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  long long hours = rest / 3600;
  long long minutes = (rest % 3600) / 60;
  if (days >= 1) return fmt::format("{} days, {}:{:02d}", days, hours, minutes);
  return fmt::format("{}:{:02d}", hours, minutes);
}

nlohmann::ordered_json system_info(const Settings& settings, std::optional<std::string> public_ip, const fs::path& root) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  put_if(record, "System load", [&]() -> std::optional<std::string> {
    // Falls back to processor use only where /proc/loadavg cannot be read.
    if (auto load = load_averages(root)) return load;
    return cpu_use(root);
  });
  put_if(record, "Up time", [&] { return up_time(root); });
  put_if(record, "Memory usage", [&] { return memory_usage(root); });
  put_if(record, "CPU temp", [&] { return cpu_temperature(root); });
  put_if(record, "Usage of /", [&] { return disk_usage(system_disk(root)); });

  // The address is looked up again only when none was given, and an empty result shows as "N/A".
  if (!public_ip) public_ip = get_public_ip(settings);
  record["IP"] = public_ip && !public_ip->empty() ? *public_ip : std::string("N/A");
  record["OS"] = os_text();
  return record;
}

}  // namespace zelto
