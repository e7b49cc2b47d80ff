#pragma once
// zelto-setup run as a program against the stand-in REST API, with every path in a temporary
// folder, the connectivity probe aimed at the stand-in's port, and stand-ins for the tools that
// would reach outside the test: ufw (the host's firewall) and `wg show` (wireguard-go's
// control sockets are shared with other tests' namespaces).
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <string>
#include <vector>

#include "../network/echo_fixture.h"
#include "common/process.h"
#include "common/text.h"
#include "rest_fixture.h"

namespace zelto::testing {

inline const std::string GOOD_PASSWORD = "secreto";

class SetupProgram : public ::testing::Test {
 protected:
  SetupProgram() {
    tools.add("ufw", "if [ \"$1\" = status ]; then echo 'Status: active'; fi; exit 0");
    tools.add("wg", "if [ \"$1\" = show ]; then echo 'Unable to access interface' >&2; exit 1; fi; exec /usr/bin/wg \"$@\"");
    iface = unique_name("zs");
    write_config();
  }

  fs::path etc() const { return dir / "etc"; }
  fs::path agent() const { return etc() / "agent.yaml"; }
  fs::path ports() const { return etc() / "UPNP_conf.yaml"; }
  fs::path server() const { return dir / "wireguard" / (iface + ".conf"); }
  fs::path clients_dir() const { return etc() / "clients"; }
  fs::path config_path() const { return dir / "config.yaml"; }

  // The test's config.yaml; `extra` is merged on top (one level deep per section).
  void write_config(const YAML::Node& extra = YAML::Node(YAML::NodeType::Map)) {
    YAML::Node c(YAML::NodeType::Map);
    c["data_dir"] = etc().string();
    c["upnp_conf"] = ports().string();
    c["backend"]["url"] = rest.url();
    c["wireguard"]["backend"] = "native";
    c["wireguard"]["interface"] = iface;
    c["wireguard"]["server_conf"] = server().string();
    c["wireguard"]["configs_dir"] = clients_dir().string();
    c["wireguard"]["endpoint_host"] = "vpn.example.test";
    c["network"]["probe_host"] = "127.0.0.1";
    c["network"]["probe_port"] = rest.port();
    c["network"]["public_ip_services"].push_back(rest.url() + "/no-echo-here");
    for (const auto& section : extra) {
      if (section.second.IsMap())
        for (const auto& kv : section.second) c[section.first.as<std::string>()][kv.first.as<std::string>()] = kv.second;
      else c[section.first.as<std::string>()] = section.second;
    }
    YAML::Emitter out;
    out << c;
    std::ofstream(config_path()) << out.c_str() << "\n";
  }

  // zelto-agent zelto-setup -e <mail> --config <file> <args>, with `input` on standard input.
  RunResult run(const std::vector<std::string>& args, const std::string& input = GOOD_PASSWORD + "\n",
                const std::vector<std::pair<std::string, std::string>>& env = {{"ZELTO_PASSWORD", ""}}) const {
    std::vector<std::string> argv = {ZELTO_AGENT_EXE, "zelto-setup", "--config", config_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.input = input;
    o.env = env;
    o.timeout = std::chrono::seconds(120);
    return run_process(argv, o);
  }
  RunResult run_stdin(std::vector<std::string> args, const std::string& input = GOOD_PASSWORD + "\n") const {
    std::vector<std::string> full = {"-e", "ana@example.com", "--password-stdin"};
    full.insert(full.end(), args.begin(), args.end());
    return run(full, input);
  }
  // Requests the stand-in received at one path.
  std::vector<nlohmann::json> requests_to(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : rest.requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  TempDir dir;
  RestBackend rest;
  StandInTools tools;
  std::string iface;
};

}  // namespace zelto::testing
