#pragma once
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "common/argparse.h"

namespace zelto {

// The notify program: takes the arguments after its name, returns the exit status.
int run_notify(const std::vector<std::string>& args);

// Its option parser (program name "notify"); --version is declared and prints the agent version.
void declare_notify_options(ArgumentParser& parser);

// The config.yaml overrides its options ask for: --key-file -> key_file, --backend-url ->
// backend.url, --no-verify-ssl -> backend.verify_ssl: false.
YAML::Node notify_overrides(const ParsedArgs& args);

}  // namespace zelto
