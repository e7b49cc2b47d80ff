// Whatever an administrator writes in config.yaml, reading a setting either answers or fails
// with an error the caller can report; it never crashes.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <stdexcept>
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
  for (const YAML::Node& candidate : {node, root}) {
    zelto::Settings s(candidate, std::filesystem::path("/nonexistent/config.yaml"));
    (void)s.backend_host();
    (void)s.backend_secure();
    (void)s.verify_ssl();
    (void)s.http_url("/api/x/");
    (void)s.wg_interface();
    (void)s.server_conf();
    (void)s.configs_dir();
    (void)s.endpoint_host();
    (void)s.client_dns();
    (void)s.client_allowed_ips();
    (void)s.smtp();
    (void)s.public_ip_services();
    (void)s.probe_port();
    (void)s.upnp_discovery_ms();
    (void)s.key_file();
    (void)s.upnp_conf();
    try {
      (void)s.keepalive();
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
