// Whatever an administrator writes in config.yaml, reading a setting either answers or fails
// with an error the caller can report; it never crashes.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const YAML::Exception&) {
    return 0;
  }
  YAML::Node root(YAML::NodeType::Map);
  root["data_dir"] = "/nonexistent/zelto-fuzz";
  root["wireguard"] = node;
  root["backend"] = node;
  root["smtp"] = node;
  root["network"] = node;
  // A value out of range is a SettingsError naming the key: an answer, not a crash.
  auto read = [](auto&& getter) {
    try {
      (void)getter();
    } catch (const zelto::SettingsError&) {
    }
  };
  for (const YAML::Node& candidate : {node, root}) {
    zelto::Settings s(candidate, std::filesystem::path("/nonexistent/config.yaml"));
    read([&] { return s.backend_host(); });
    read([&] { return s.backend_secure(); });
    read([&] { return s.verify_ssl(); });
    read([&] { return s.http_url("/api/x/"); });
    read([&] { return s.wg_interface(); });
    read([&] { return s.server_conf(); });
    read([&] { return s.configs_dir(); });
    read([&] { return s.endpoint_host(); });
    read([&] { return s.client_dns(); });
    read([&] { return s.client_allowed_ips(); });
    read([&] { return s.smtp(); });
    read([&] { return s.public_ip_services(); });
    read([&] { return s.probe_port(); });
    read([&] { return s.upnp_discovery_ms(); });
    read([&] { return s.key_file(); });
    read([&] { return s.upnp_conf(); });
    read([&] { return s.keepalive(); });
  }
  return 0;
}
