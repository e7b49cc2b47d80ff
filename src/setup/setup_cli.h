#pragma once
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "common/argparse.h"
#include "setup/prompt.h"  // _password and _confirm, shared with unlink

namespace zelto {

// The zelto-setup program: takes the arguments after its name, returns the exit status.
// Also reached as `zelto setup ...` with the arguments unchanged.
int run_setup(const std::vector<std::string>& args);

// Its option parser (program name "zelto-setup"); --version prints the agent version.
void declare_setup_options(ArgumentParser& parser);

// The config.yaml overrides of --backend-url and --no-verify-ssl.
YAML::Node setup_overrides(const ParsedArgs& args);

// "<label> (ultima conexion: <last>)" for the provisioning record's device: label, else
// device_name, else "otro equipo"; last_connection, else "nunca".
std::string describe_device(const nlohmann::json& device);

}  // namespace zelto
