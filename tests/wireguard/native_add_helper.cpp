// Adds clients from a second process, for the concurrency test:
//   native_add_helper <server_conf> <configs_dir> <name prefix> <count>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <exception>
#include <string>

#include "wireguard/native.h"

// Exits 2 on bad usage and 1 when add_client or the count conversion throws, with the message on
// stderr. Names are the prefix plus the loop index, so prefix proc with count 3 adds proc0, proc1
// and proc2.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: native_add_helper <server_conf> <configs_dir> <prefix> <count>\n");
    return 2;
  }
  YAML::Node yaml;
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["server_conf"] = argv[1];
  yaml["wireguard"]["configs_dir"] = argv[2];
  yaml["wireguard"]["endpoint_host"] = "vpn.example.test";
  zelto::wireguard::NativeBackend backend{zelto::Settings(yaml)};
  try {
    for (int i = 0; i < std::stoi(argv[4]); ++i) backend.add_client(argv[3] + std::to_string(i));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
