#pragma once
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

namespace zelto {

// Overrides of config.yaml from a program's backend options (--backend-url, --no-verify-ssl),
// to pass to Settings::load. The `backend` section appears only when one of them is given, so
// that a plain run keeps the file's section whole.
inline YAML::Node backend_overrides(const std::optional<std::string>& backend_url, bool no_verify_ssl) {
  YAML::Node overrides(YAML::NodeType::Map);
  if (backend_url) overrides["backend"]["url"] = *backend_url;
  if (no_verify_ssl) overrides["backend"]["verify_ssl"] = false;
  return overrides;
}

}  // namespace zelto
