#pragma once
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

namespace fs = std::filesystem;

inline const fs::path LEGACY_KEY_FILE = "/etc/zelto_token";
inline const fs::path LEGACY_UPNP_CONF = "/opt/UPNP_conf.yaml";
inline const fs::path LEGACY_CONFIGS_DIR = "/home/orangepi/configs";

// A settings value outside its type or range; the message names the key ("wireguard.keepalive").
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Read-only typed view of config.yaml merged with command-line overrides. Every property is
// computed from `data` (and the file system where said) on each read: nothing is cached.
class Settings {
 public:
  explicit Settings(const YAML::Node& data = YAML::Node(YAML::NodeType::Map), std::optional<fs::path> path = {});

  // Reads the file (given or default) if it exists and merges `overrides` deeply over it.
  // Throws YAML::Exception with the reader's message for an invalid file, YamlRefused for one
  // with anchors or aliases.
  static Settings load(std::optional<fs::path> path = {}, const YAML::Node& overrides = YAML::Node());

  // Walks nested mappings; none as soon as a level is not a mapping or lacks the key
  // (a key present with a null value comes back as a null node, not none).
  std::optional<YAML::Node> get(std::initializer_list<std::string_view> keys) const;
  // Same walk with the boolean/text reading rules, `fallback` when absent.
  bool get_bool(std::initializer_list<std::string_view> keys, bool fallback) const;
  // Scalars as text; none when absent, null, or not a scalar.
  std::optional<std::string> get_text(std::initializer_list<std::string_view> keys) const;

  fs::path data_dir() const;
  fs::path key_file() const;
  fs::path upnp_conf() const;
  std::string backend_host() const;
  bool backend_secure() const;
  bool verify_ssl() const;
  std::string wg_backend() const;
  std::string wg_interface() const;
  fs::path server_conf() const;
  fs::path configs_dir() const;
  std::optional<std::string> endpoint_host() const;
  std::string client_dns() const;
  std::string client_allowed_ips() const;
  int keepalive() const;  // 0..65535; SettingsError otherwise
  std::optional<YAML::Node> smtp() const;
  std::string device_type() const;
  std::string device_id() const;

  std::string http_url(std::string_view path) const;
  std::string ws_url(std::string_view path) const;

  // Settings of ours: where the network facts look, so that tests can point them at loopback.
  std::vector<std::string> public_ip_services() const;  // network.public_ip_services
  std::string probe_host() const;                       // network.probe_host
  int probe_port() const;                               // network.probe_port, 1..65535
  int upnp_discovery_ms() const;                        // upnp.discovery_ms, 100..30000

  fs::path path;
  YAML::Node data;
};

fs::path default_data_dir();
fs::path default_config_path();
std::optional<fs::path> find_executable(const std::string& name, const std::vector<fs::path>& extra_folders = {});

// A boolean as YAML gives it: false for false, null, zero or empty; true otherwise.
bool yaml_truthy(const YAML::Node& node);

}  // namespace zelto
