/*
 * Builds a throwaway zelto installation for CLI tests. The constructor points every path into one
 * TempDir and writes config.yaml and an empty server file; link, estado and write_server then add
 * the files the commands read. yaml() edits only the node in memory, so save_config() must follow
 * before a run sees the change. args() prefixes --config so each run reads this machine's file.
 */
#pragma once
// A linked (or not) machine in a temporary folder: config.yaml, the data folder with agent.yaml
// and the status files, a WireGuard server file with named peers, and the matching `wg` dump.
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "common/text.h"

namespace zelto::testing {

struct FakeClient {
  std::string name;
  std::string address;     // tunnel address
  long long handshake;     // Unix seconds, 0 for never
};

class Machine {
 public:
  // data_ is built from dir_, which works because dir_ is declared first and members initialise in
  // declaration order.
  explicit Machine(const std::string& data_folder = "zelto") : data_(dir_ / data_folder) {
    fs::create_directories(data_);
    yaml_["data_dir"] = data_.string();
    yaml_["upnp_conf"] = (data_ / "UPNP_conf.yaml").string();
    yaml_["device_id"] = "equipo-de-prueba";
    yaml_["wireguard"]["backend"] = "native";
    yaml_["wireguard"]["interface"] = "wg0";
    yaml_["wireguard"]["server_conf"] = (dir_ / "wireguard/wg0.conf").string();
    yaml_["wireguard"]["configs_dir"] = (data_ / "clients").string();
    yaml_["network"]["probe_host"] = "127.0.0.1";
    yaml_["network"]["probe_port"] = 53;
    yaml_["network"]["public_ip_services"].push_back("http://127.0.0.1:9/");
    save_config();
    write_server({});
  }
  YAML::Node& yaml() { return yaml_; }
  void save_config() {
    YAML::Emitter e;
    e << yaml_;
    dir_.write("config.yaml", e.c_str());
  }
  Settings settings() const { return Settings::load(config()); }
  fs::path config() const { return dir_ / "config.yaml"; }
  const fs::path& data() const { return data_; }
  fs::path server_conf() const { return dir_ / "wireguard/wg0.conf"; }
  std::vector<std::string> args(std::vector<std::string> rest) const {
    std::vector<std::string> a{"--config", config().string()};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  }

  // Writes agent.yaml with fixed tokens, plus extra lines appended as given, with mode 0600.
  void link(const std::string& extra = "") {
    dir_.write(rel("agent.yaml"),
               "device_token: dt-123\nemail: ana@example.com\nws_token: ws-456\nvpn_name: Casa\nvpn_port: 51820\n" + extra,
               0600);
  }
  void write_data(const std::string& name, const std::string& text) { dir_.write(rel(name), text); }
  // Any ts already present in j is overwritten by the given value.
  void estado(nlohmann::json j, double ts) {
    j["ts"] = ts;
    write_data("estado.json", j.dump());
  }
  void upnp_estado(nlohmann::json j, double ts) {
    j["ts"] = ts;
    write_data("upnp_estado.json", j.dump());
  }

  // Builds a 44-character key from the name's upper-cased first letter: "ana" gives "A", then 42
  // 'A', then "=". Names sharing a first letter share a key.
  static std::string key_for(const std::string& name) {
    std::string k = name.substr(0, 1);
    return to_upper(k) + std::string(42, 'A') + "=";
  }
  // The server file with one named peer per client, and the dump `wg show wg0 dump` gives.
  void write_server(const std::vector<FakeClient>& clients) {
    std::string text = "[Interface]\nPrivateKey = dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=\nAddress = 10.8.0.1/24\nListenPort = 51820\n";
    // The first dump line belongs to the interface itself and has four tab-separated fields; one
    // line per peer follows.
    dump_ = "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n";
    for (const auto& c : clients) {
      text += "\n### begin " + c.name + "\n[Peer]\nPublicKey = " + key_for(c.name) + "\nAllowedIPs = " + c.address +
              "/32\n### end " + c.name + "\n";
      dump_ += key_for(c.name) + "\t(none)\t198.51.100.4:5000\t" + c.address + "/32\t" + std::to_string(c.handshake) +
               "\t100\t200\toff\n";
    }
    dir_.write("wireguard/wg0.conf", text, 0600);
  }
  const std::string& dump() const { return dump_; }

 private:
  // TempDir::write takes names relative to its folder; with the default folder, agent.yaml becomes
  // zelto/agent.yaml.
  std::string rel(const std::string& name) const { return fs::relative(data_ / name, dir_.path()).string(); }
  TempDir dir_;
  fs::path data_;
  // The node starts as a map so the constructor's key assignments build nested maps.
  YAML::Node yaml_{YAML::NodeType::Map};
  std::string dump_;
};

}  // namespace zelto::testing
