#pragma once
// Stand-in `wg` and `wg-quick` for the relay's unit tests: interfaces are files in a state
// folder, keys come from the real `wg`, and a test can make an interface refuse to come up or
// give its peer a handshake of a chosen age.
#include <nlohmann/json.hpp>

#include <ctime>
#include <string>

#include "common/text.h"
#include "core/config.h"
#include "support/bed.h"

namespace zelto::relay_testing {

using zelto::testing::StandInTools;
using zelto::testing::TempDir;

class FakeWg {
 public:
  FakeWg() {
    const std::string state = state_.path().string();
    tools_.add("wg",
               "case \"$1\" in\n"
               "  genkey|pubkey|genpsk) exec /usr/bin/wg \"$@\" ;;\n"
               "  show)\n"
               "    [ -e '" + state + "'/\"$2\".up ] || { echo \"Unable to access interface: No such device\" >&2; exit 1; }\n"
               "    if [ \"$3\" = dump ]; then cat '" + state + "'/\"$2\".dump 2>/dev/null; fi\n"
               "    exit 0 ;;\n"
               "  *) exit 0 ;;\n"
               "esac\n");
    tools_.add("wg-quick",
               "name=$(basename \"$2\" .conf)\n"
               "case \"$1\" in\n"
               "  up)\n"
               "    [ -e '" + state + "'/\"$name\".up ] && { echo \"wg-quick: '$name' already exists\" >&2; exit 1; }\n"
               "    [ -e '" + state + "'/\"$name\".refuse ] && { echo \"RTNETLINK answers: Invalid argument\" >&2; exit 1; }\n"
               "    while [ -e '" + state + "'/\"$name\".hold ]; do sleep 0.05; done\n"
               "    touch '" + state + "'/\"$name\".up ;;\n"
               "  down)\n"
               "    [ -e '" + state + "'/\"$name\".up ] || { echo \"wg-quick: '$name' is not a WireGuard interface\" >&2; exit 1; }\n"
               "    rm -f '" + state + "'/\"$name\".up ;;\n"
               "esac\n");
  }

  void set_up(const std::string& interface, bool up) const {
    if (up)
      state_.write(interface + ".up", "");
    else
      std::filesystem::remove(state_ / (interface + ".up"));
  }
  bool is_up(const std::string& interface) const { return std::filesystem::exists(state_ / (interface + ".up")); }
  // From now on `wg-quick up` of this interface fails (as with an MTU the link refuses).
  void refuse(const std::string& interface) const { state_.write(interface + ".refuse", ""); }
  // `wg-quick up` of this interface waits until release() (to catch an operation half-way).
  void hold(const std::string& interface) const { state_.write(interface + ".hold", ""); }
  void release(const std::string& interface) const { std::filesystem::remove(state_ / (interface + ".hold")); }
  // The interface's first peer, with its latest handshake `age` seconds ago (none: never).
  void set_handshake(const std::string& interface, std::optional<long long> age) const {
    long long when = age ? static_cast<long long>(std::time(nullptr)) - *age : 0;
    state_.write(interface + ".dump",
                 "priv\tpub\t51820\toff\nPEERKEY=\t(none)\t198.51.100.1:51820\t10.99.0.0/16\t" + std::to_string(when) +
                     "\t100\t200\t25\n");
  }
  // The wg-quick calls as "verb name" pairs.
  std::vector<std::string> quick_calls() const {
    std::vector<std::string> out;
    for (const auto& c : tools_.calls("wg-quick"))
      if (c.size() >= 2) out.push_back(c[0] + " " + std::filesystem::path(c[1]).stem().string());
    return out;
  }

 private:
  TempDir state_;
  StandInTools tools_;
};

// A relay info record as the backend sends it.
inline nlohmann::json relay_record(const std::string& client_endpoint = "198.51.100.1:40001") {
  return {{"endpoint", "198.51.100.1:51820"},
          {"public_key", "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28="},
          {"tunnel_ip", "10.99.0.7"},
          {"tunnel_mtu", 1420},
          {"tunnel_network", "10.99.0.0/16"},
          {"client_mtu", 1340},
          {"client_endpoint", client_endpoint},
          {"name", "relay-mad-1"},
          {"host", "relay1.example.net"}};
}

// Settings for a native backend whose files all live in `dir`.
inline Settings native_settings(const TempDir& dir, const std::string& interface = "wgt0") {
  YAML::Node yaml;
  yaml["data_dir"] = (dir / "data").string();
  yaml["device_id"] = "equipo-1";
  yaml["wireguard"]["backend"] = "native";
  yaml["wireguard"]["interface"] = interface;
  yaml["wireguard"]["server_conf"] = (dir / "srv" / (interface + ".conf")).string();
  yaml["wireguard"]["configs_dir"] = (dir / "clients").string();
  yaml["wireguard"]["endpoint_host"] = "203.0.113.5";
  return Settings(yaml);
}

}  // namespace zelto::relay_testing
