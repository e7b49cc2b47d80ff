/*
 * Finds the interface behind the machine's default route and describes its link. link_info asks
 * default_interface for the device, which dispatches per platform to a route query: PowerShell
 * routes ranked by pick_default on Windows, `route` on macOS, `ip route` on Linux. The matching
 * *_details helper then reads kind, speed and label. When that step yields no speed, an ethtool
 * ioctl is tried last. Outside tools run through run_tool, and failures fall back to a kind
 * guessed by kind_from_name, whose hint lists also break metric ties in pick_default.
 */
#include "network/netinfo.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "common/log.h"
#include "common/platform.h"
#include "common/text.h"
#include "network/run_tool.h"

namespace zelto {
namespace fs = std::filesystem;

namespace {

// Wireless hints are tried first: "WLAN" also contains "lan".
const std::vector<std::string> WIFI_HINTS = {"wi-fi", "wifi", "wlan", "wlp", "airport", "inalámbric", "wireless"};
const std::vector<std::string> WIRED_HINTS = {"ethernet", "eth", "enp", "eno", "ens", "en0", "lan", "cable"};

// Prints one "alias|metric" line per IPv4 default route, the metric being the route's own plus its
// interface's, so that routes are compared by their combined cost.
const char* const PS_DEFAULT_ROUTES =
    "Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | ForEach-Object { $i = "
    "Get-NetIPInterface -InterfaceIndex $_.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue; "
    "'{0}|{1}' -f $_.InterfaceAlias, ($_.RouteMetric + $i.InterfaceMetric) }";

// windows_details replaces '%s' with the alias, its single quotes doubled; the answer is
// "LinkSpeed|PhysicalMediaType", or nothing when no adapter has that name.
const char* const PS_ADAPTER =
    "$a = Get-NetAdapter -Name '%s' -ErrorAction SilentlyContinue; if ($a) { '{0}|{1}' -f $a.LinkSpeed, "
    "$a.PhysicalMediaType }";

// Ranks a route whose metric text is no number behind every route with a metric below 9999.
constexpr int METRIC_NOT_A_NUMBER = 9999;

// What one platform probe learned about an interface; any member may stay empty, and link_info
// fills in fallbacks.
struct Details {
  std::optional<std::string> kind;
  std::optional<int> speed;
  std::optional<std::string> label;
};

bool contains(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Output of a PowerShell script, trimmed; empty unless it ended with code 0.
std::string powershell(const std::string& script) {
  RunResult r = run_tool({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
  return r.ok() ? trim(r.out) : std::string{};
}

// Splits at the first '|' only: "a|b|c" gives ("a", "b|c"); without a bar the whole text is the
// first part and the second is empty.
std::pair<std::string, std::string> cut_at_bar(const std::string& text) {
  auto bar = text.find('|');
  if (bar == std::string::npos) return {text, ""};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

std::optional<std::string> windows_default_interface() {
  std::vector<std::pair<std::string, int>> routes;
  for (const auto& raw : split_lines(powershell(PS_DEFAULT_ROUTES))) {
    // A line "Ethernet|25" becomes ("Ethernet", 25); a blank metric counts as 0, and one that is
    // no int becomes METRIC_NOT_A_NUMBER.
    auto [alias, metric_text] = cut_at_bar(trim(raw));
    if (alias.empty()) continue;
    int metric = 0;
    if (!trim(metric_text).empty()) {
      auto n = parse_int(metric_text);
      metric = (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) ? static_cast<int>(*n)
                                                                                                      : METRIC_NOT_A_NUMBER;
    }
    routes.emplace_back(alias, metric);
  }
  return pick_default(routes);
}

std::optional<std::string> mac_default_interface() {
  // The output holds a line such as "interface: en0"; the first match wins, and a failed command's
  // empty output gives none.
  RunResult r = run_tool({"route", "-n", "get", "default"});
  static const std::regex line(R"(^\s*interface:\s*(\S+))");
  for (const auto& l : split_lines(r.out)) {
    std::smatch m;
    if (std::regex_search(l, m, line)) return m[1].str();
  }
  return std::nullopt;
}

std::optional<std::string> linux_default_interface() {
  RunResult r = run_tool({"ip", "route", "show", "default"});
  // For "default via <gateway> dev eth0 proto dhcp" the word after the first "dev" is "eth0"; with
  // several default routes only the first one listed counts, and a "dev" with nothing after it
  // gives none.
  auto words = split_ws(r.out);
  auto dev = std::find(words.begin(), words.end(), "dev");
  if (dev == words.end() || dev + 1 == words.end()) return std::nullopt;
  return *(dev + 1);
}

Details windows_details(const std::string& alias) {
  // The alias goes inside a single-quoted PowerShell string, where a quote must be written twice.
  std::string script = replace_all(PS_ADAPTER, "%s", replace_all(alias, "'", "''"));
  auto [speed_text, media] = cut_at_bar(powershell(script));
  Details d;
  std::string media_lower = to_lower(media);
  // "802.11" is checked before "802.3"; media types that name neither, and an empty answer, fall
  // back to the alias hints.
  if (contains(media, "802.11") || contains(media_lower, "wireless"))
    d.kind = KIND_WIFI;
  else if (contains(media, "802.3") || contains(media_lower, "ethernet"))
    d.kind = KIND_ETHERNET;
  else
    d.kind = kind_from_name(alias);
  // LinkSpeed text such as "1 Gbps" becomes 1000.
  d.speed = speed_to_mbps(speed_text);
  return d;
}

std::optional<int> read_sys_speed(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto n = parse_int(ss.str());
  // Zero, negative and beyond-int values give none, as does a file that cannot be read.
  if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<int> iw_bitrate(const std::string& device) {
  RunResult r = run_tool({"iw", "dev", device, "link"});
  // "tx bitrate: 144.4 MBit/s" captures "144.4" and "MBit", which speed_to_mbps turns into 144.
  static const std::regex bitrate(R"(tx bitrate:\s*([\d.]+)\s*(\w+))");
  std::smatch m;
  if (!std::regex_search(r.out, m, bitrate)) return std::nullopt;
  return speed_to_mbps(m[1].str() + " " + m[2].str());
}

Details linux_details(const std::string& device, const fs::path& sys_class_net) {
  Details d;
  // The error_code overloads keep filesystem failures from throwing; a failed check simply counts
  // as false.
  std::error_code ec;
  // A name that could leave the folder is no kernel device name.
  bool plain = device.find('/') == std::string::npos && device != "." && device != "..";
  fs::path dir = sys_class_net / device;
  // A "wireless" or "phy80211" entry marks Wi-Fi; otherwise an existing folder counts as wired
  // unless the name starts "wl" or "ww", and a missing folder leaves the decision to the name
  // hints.
  if (plain && (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)))
    d.kind = KIND_WIFI;
  else if (plain && fs::is_directory(dir, ec) && !starts_with(device, "wl") && !starts_with(device, "ww"))
    d.kind = KIND_ETHERNET;
  else
    d.kind = kind_from_name(device);
  if (plain) d.speed = read_sys_speed(dir / "speed");
  // The speed file comes first; only a Wi-Fi link without one asks iw for its current transmit
  // rate.
  if (!d.speed && d.kind == KIND_WIFI) d.speed = iw_bitrate(device);
  return d;
}

std::optional<std::string> after_colon(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return trim(line.substr(colon + 1));
}

Details mac_details(const std::string& device) {
  Details d;
  // The listing pairs a "Hardware Port: Wi-Fi" line with the "Device: en0" line below it; the last
  // port name seen is kept so that the matching device line can adopt it as the label.
  RunResult ports = run_tool({"networksetup", "-listallhardwareports"});
  std::optional<std::string> port;
  for (const auto& raw : split_lines(ports.out)) {
    std::string line = trim(raw);
    if (starts_with(line, "Hardware Port:")) {
      port = after_colon(line);
    } else if (starts_with(line, "Device:") && after_colon(line) == device) {
      d.label = port;
      break;
    }
  }
  // A port name such as "Wi-Fi" is a better hint than the device name, so it is used whenever
  // found.
  d.kind = kind_from_name(d.label ? d.label : std::optional<std::string>(device));
  RunResult ifc = run_tool({"ifconfig", device});
  // Matches e.g. "media: autoselect (1000baseT <full-duplex>)" and takes 1000 as the speed in
  // Mbps.
  static const std::regex media(R"(media:.*?\((\d+)\s*base)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(ifc.out, m, media)) {
    auto n = parse_int(m[1].str());
    if (n && *n <= std::numeric_limits<int>::max()) d.speed = static_cast<int>(*n);
  }
  if (!d.label) d.label = device;
  return d;
}

// The kernel's own idea of the link speed (ethtool), as system metrics report it.
std::optional<int> interface_statistics_speed(const std::string& device) {
  // IFNAMSIZ counts the terminating NUL, so a name must be shorter; the zeroed ifreq then keeps
  // the copied name terminated.
  if (device.empty() || device.size() >= IFNAMSIZ) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, device.data(), device.size());
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  // The descriptor is closed before the result is checked, so no return path leaves the socket
  // open.
  int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  uint32_t speed = ethtool_cmd_speed(&cmd);
  // Zero and SPEED_UNKNOWN mean the driver has no speed to report.
  if (speed == 0 || speed == static_cast<uint32_t>(SPEED_UNKNOWN) || speed > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return std::nullopt;
  return static_cast<int>(speed);
}

}  // namespace

nlohmann::ordered_json to_json(const LinkInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Absent optionals become JSON null rather than missing keys, so readers always find all five
  // keys.
  j["interface"] = info.interface ? nlohmann::ordered_json(*info.interface) : nullptr;
  j["label"] = info.label ? nlohmann::ordered_json(*info.label) : nullptr;
  j["kind"] = info.kind;
  j["speed_mbps"] = info.speed_mbps ? nlohmann::ordered_json(*info.speed_mbps) : nullptr;
  j["suggest_ethernet"] = info.suggest_ethernet;
  return j;
}

std::string kind_from_name(const std::optional<std::string>& name) {
  // A missing name is read as "", which matches no hint and gives "other".
  std::string lower = to_lower(name.value_or(""));
  for (const auto& hint : WIFI_HINTS)
    if (contains(lower, hint)) return KIND_WIFI;
  for (const auto& hint : WIRED_HINTS)
    if (contains(lower, hint)) return KIND_ETHERNET;
  return KIND_OTHER;
}

std::optional<int> speed_to_mbps(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    // Takes the first number followed by an optional G, M or K and a "b", ignoring case; "1,5
    // Gbps" reads as 1.5 and gives 1500, and a missing unit letter counts as Mbps.
    static const std::regex pattern(R"(([\d.,]+)\s*([GMK])?b)", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(text, m, pattern)) return std::nullopt;
    std::string number = replace_all(m[1].str(), ",", ".");
    auto value = parse_double(number);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    char unit = m[2].matched ? static_cast<char>(std::toupper(static_cast<unsigned char>(m[2].str()[0]))) : 'M';
    double mbps = *value * (unit == 'G' ? 1000.0 : unit == 'K' ? 0.001 : 1.0);
    // "500 Kbps" gives 0.5, which rounds to 0 and is reported as none.
    double rounded = std::nearbyint(mbps);  // default rounding mode: halves to even
    if (rounded == 0 || rounded > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(rounded);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> pick_default(const std::vector<std::pair<std::string, int>>& routes) {
  if (routes.empty()) return std::nullopt;
  auto sorted = routes;
  // stable_sort keeps the given order among routes that tie on metric and wiredness; [("Wi-Fi",
  // 25), ("Ethernet", 25)] gives "Ethernet".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    bool a_wired = kind_from_name(a.first) == KIND_ETHERNET;
    bool b_wired = kind_from_name(b.first) == KIND_ETHERNET;
    return a_wired && !b_wired;
  });
  return sorted.front().first;
}

std::optional<std::string> default_interface() {
  try {
    // Any exception from a platform probe becomes none, so callers only ever see an absent
    // interface.
    if (is_windows()) return windows_default_interface();
    if (is_mac()) return mac_default_interface();
    return linux_default_interface();
  } catch (...) {
    return std::nullopt;
  }
}

LinkInfo link_info(const fs::path& sys_class_net) {
  LinkInfo info;
  auto device = default_interface();
  // With no default route every member keeps its default: no interface, kind "other", no cable
  // suggestion.
  if (!device || device->empty()) return info;

  Details details;
  try {
    if (is_windows())
      details = windows_details(*device);
    else if (is_mac())
      details = mac_details(*device);
    else
      details = linux_details(*device, sys_class_net);
  } catch (const std::exception& e) {
    // A probe that throws still leaves a kind from the name hints, but no speed or label.
    log::warning("no se pudo leer el enlace de {}: {}", *device, e.what());
    details = Details{kind_from_name(*device), std::nullopt, std::nullopt};
  } catch (...) {
    log::warning("no se pudo leer el enlace de {}: {}", *device, "error desconocido");
    details = Details{kind_from_name(*device), std::nullopt, std::nullopt};
  }
  // The ethtool ioctl is the last resort whenever the platform step gave no speed; its exceptions
  // are ignored.
  if (!details.speed) {
    try {
      details.speed = interface_statistics_speed(*device);
    } catch (...) {
    }
  }

  info.interface = *device;
  // Falls back to the device name when the probe found no label.
  info.label = details.label ? details.label : device;
  info.kind = details.kind.value_or(KIND_OTHER);
  info.speed_mbps = details.speed;
  // Only a link recognised as Wi-Fi prompts the suggestion to use a cable.
  info.suggest_ethernet = details.kind == KIND_WIFI;
  return info;
}

}  // namespace zelto
