#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto {

// Link kinds.
inline constexpr const char* KIND_ETHERNET = "ethernet";
inline constexpr const char* KIND_WIFI = "wifi";
inline constexpr const char* KIND_OTHER = "other";

// The link the machine really uses: the interface of its default route.
struct LinkInfo {
  std::optional<std::string> interface;
  std::optional<std::string> label;  // macOS hardware port name, else the interface name
  std::string kind = KIND_OTHER;
  std::optional<int> speed_mbps;
  bool suggest_ethernet = false;
};

// {"interface", "label", "kind", "speed_mbps", "suggest_ethernet"}, absent values as null.
nlohmann::ordered_json to_json(const LinkInfo& info);

// Never fails: missing tools, failing commands and unreadable files end in none or in the
// kind guessed from the name. `sys_class_net` is the kernel's per-interface folder (Linux).
LinkInfo link_info(const std::filesystem::path& sys_class_net = "/sys/class/net");
std::optional<std::string> default_interface();
std::string kind_from_name(const std::optional<std::string>& name);
// "150 Mbps" -> 150, "1 Gbps" -> 1000, "144.4 MBit/s" -> 144; halves go to the even neighbour.
std::optional<int> speed_to_mbps(const std::string& text);
// Lowest metric first; on equal metrics a wired alias first; otherwise the given order.
std::optional<std::string> pick_default(const std::vector<std::pair<std::string, int>>& routes);

}  // namespace zelto
