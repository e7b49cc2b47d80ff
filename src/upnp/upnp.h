#pragma once
// Router ports: the ports file (UPNP_conf.yaml), making the router match it, releasing this
// machine's mappings, and the service that renews them every cycle.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/yaml_safe.h"
#include "core/config.h"
#include "core/service.h"
#include "upnp/igd.h"

namespace zelto {

// One entry of the ports file, kept as the YAML mapping it was read from so that unknown
// keys and key order survive a rewrite.
using PortEntry = YAML::Node;
using PortList = std::vector<PortEntry>;
// Name -> Active, in file order; a later entry with the same name replaces the flag.
using PortsStatus = std::vector<std::pair<std::string, bool>>;

// Outcome of one pass of apply_ports.
struct ApplyResult {
  bool router = false;
  std::vector<std::string> opened;
  std::vector<std::string> closed;
  std::vector<std::string> errors;

  nlohmann::ordered_json to_json() const;  // keys router, opened, closed, errors
  static std::optional<ApplyResult> from_json(const nlohmann::json& j);
  bool operator==(const ApplyResult&) const = default;
};

struct ReleaseResult {
  bool router = false;
  std::vector<std::string> released;
  std::vector<std::string> kept;  // "<name> <PROTO>/<port> -> <client>": another machine's mapping
  std::vector<std::string> errors;
  nlohmann::ordered_json to_json() const;
};

// Throws std::runtime_error ("<path>: se esperaba una lista de puertos" for a wrong top
// level), std::system_error for an unreadable file, YAML::Exception for bad YAML, YamlRefused
// for anchors or aliases (a few bytes of aliases can stand for gigabytes).
PortList load_ports(const std::filesystem::path& path);
// The file's text alone: parse_ports reads it as load_ports does (`what` names it in errors),
// ports_text is what save_ports writes.
PortList parse_ports(const std::string& text, const std::string& what);
std::string ports_text(const PortList& entries);
// Whole file replaced atomically, entries and keys in their order, UTF-8 as is; every scalar
// reads back as the same text (quoted ones stay quoted). Writers hold "<path>.lock" (flock)
// while they write, so a concurrent set_port_active never loses a change.
void save_ports(const std::filesystem::path& path, const PortList& entries);
// True when some entry has that Name (all such entries switched); the file is untouched
// otherwise. The read, the change and the write happen under the file's lock.
bool set_port_active(const std::filesystem::path& path, const std::string& name, bool active);
// Never fails: a read error logs "No se pudo leer ..." and gives an empty map.
PortsStatus ports_status(const std::filesystem::path& path);

// Makes the router match the ports file once. Read errors of the file reach the caller;
// router and entry failures are in the result. `local_address` and `service` skip
// get_local_ip and discovery when the caller already knows them.
ApplyResult apply_ports(const std::filesystem::path& path, const Settings& settings,
                        std::optional<std::string> local_address = std::nullopt,
                        std::optional<IgdService> service = std::nullopt);

// Deletes from the router the mappings of the ports file that point to this machine; those
// pointing elsewhere are listed in `kept` and left alone. Never throws.
ReleaseResult release_ports(const std::filesystem::path& path, const Settings& settings,
                            std::optional<std::string> local_address = std::nullopt,
                            std::optional<IgdService> service = std::nullopt);

// (router, sorted opened, sorted closed): what the hook compares; errors are left out.
using ApplySummary = std::optional<std::tuple<bool, std::vector<std::string>, std::vector<std::string>>>;
ApplySummary _resumen(const std::optional<ApplyResult>& result);

// Re-applies the ports file every `interval` seconds (120 by default) and leaves the last
// outcome in upnp_estado.json beside the ports file.
class UpnpService : public ThreadService {
 public:
  using Hook = std::function<void(const ApplyResult&)>;
  static constexpr const char* ESTADO_FILE = "upnp_estado.json";
  static constexpr double DEFAULT_INTERVAL = 120;
  static constexpr double MIN_INTERVAL = 0.1;
  static constexpr double MAX_INTERVAL = 604800;

  UpnpService(std::filesystem::path conf_path, Settings settings, std::optional<double> interval = std::nullopt,
              Hook on_change = nullptr);
  ~UpnpService() override;

  const std::filesystem::path conf_path;
  // The last completed cycle's result; none before the first. Safe from any thread.
  std::optional<ApplyResult> last_result() const;
  std::filesystem::path estado_path() const { return conf_path.parent_path() / ESTADO_FILE; }

 protected:
  void tick() override;

 private:
  void _guardar(const ApplyResult& result) const;

  Settings settings_;
  Hook on_change_;
  mutable std::mutex mu_;
  std::shared_ptr<const ApplyResult> last_result_;
};

// "YYYY-MM-DD HH:MM:SS.ffffff" in local time, as the timestamped messages use.
std::string local_timestamp_micro();

}  // namespace zelto
