#pragma once
// A server folder, a clients folder and settings pointing at them, for the native backend's tests.
#include <yaml-cpp/yaml.h>

#include <string>

#include "core/config.h"
#include "support/bed.h"

namespace zelto::wireguard::testing {

namespace fs = std::filesystem;

// A server key pair made once (RFC 7748 Alice), so tests need no tool to write a server file.
inline const char* kServerPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline const char* kServerPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

inline std::string server_text(const std::string& address = "10.8.0.1/24", const std::string& extra = "") {
  return "[Interface]\nPrivateKey = " + std::string(kServerPrivate) + "\nAddress = " + address +
         "\nListenPort = 51820\n" + extra;
}

struct ServerFolder {
  zelto::testing::TempDir dir;
  fs::path server = dir / "etc/wg0.conf";
  fs::path clients = dir / "clients";
  YAML::Node yaml;

  ServerFolder() {
    yaml["wireguard"]["backend"] = "native";
    yaml["wireguard"]["interface"] = "wg0";
    yaml["wireguard"]["server_conf"] = server.string();
    yaml["wireguard"]["configs_dir"] = clients.string();
    yaml["wireguard"]["endpoint_host"] = "vpn.example.test";
    yaml["wireguard"]["dns"] = "9.9.9.9";
    // Nothing answers here: the public address stays unknown without touching the Internet.
    yaml["network"]["public_ip_services"].push_back("http://127.0.0.1:9/");
  }
  Settings settings() const { return Settings(YAML::Clone(yaml)); }
  void write_server(const std::string& text = server_text()) const { dir.write("etc/wg0.conf", text, 0600); }
  fs::path client_file(const std::string& name) const { return clients / (name + ".conf"); }
};

}  // namespace zelto::wireguard::testing
