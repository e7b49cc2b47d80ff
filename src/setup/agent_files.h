#pragma once
// agent.yaml, the credentials that setup leaves for the services and the zelto command.
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"

namespace zelto {

inline constexpr const char* AGENT_FILE = "agent.yaml";

// The mapping of agent.yaml when it holds a non-empty device_token and email; none otherwise.
// A file that is not valid YAML throws.
std::optional<YAML::Node> load_agent_credentials(const Settings& settings);

// Writes agent.yaml (0600 from the first byte) and, when the record has a non-empty
// upnp_config, the ports file; returns the path of agent.yaml.
std::filesystem::path write_agent_files(const Settings& settings, const nlohmann::json& provisioning);

// Records relay_endpoint ("host:port", or null) in agent.yaml; failures only logged.
void _recordar_relay(const Settings& settings, const std::optional<std::string>& endpoint);

}  // namespace zelto
