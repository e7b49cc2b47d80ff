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

// A pretend running interface kept in files: "up" (present while running), "peers" (dump lines),
// and switches "drop_set", "drop_remove", "drop_sync" that make the matching command a silent no-op,
// as `wg set` has been seen to be. Each key file handed over is recorded with its mode.
inline const char* kFakeWg = R"SH(
S="$FAKE_WG_STATE"
case "$1" in
  genkey|pubkey) exec /usr/bin/wg "$@" ;;
  show)
    [ -e "$S/up" ] || { echo "Unable to access interface: No such device" >&2; exit 1; }
    if [ "$3" = dump ]; then printf 'c2VydmVy\tcHVi\t51820\toff\n'; cat "$S/peers" 2>/dev/null; fi
    exit 0 ;;
  set)
    if [ "$5" = remove ]; then
      [ -e "$S/drop_remove" ] && exit 0
      grep -v "^$4	" "$S/peers" > "$S/peers.new"; mv "$S/peers.new" "$S/peers"; exit 0
    fi
    echo "$(stat -c %a "$6") $6" >> "$S/key_files"
    [ -e "$S/drop_set" ] && exit 0
    printf '%s\t%s\t(none)\t%s\t0\t0\t0\toff\n' "$4" "$(cat "$6")" "$8" >> "$S/peers" ;;
  syncconf)
    echo "$(stat -c %a "$3") $3" >> "$S/key_files"
    [ -e "$S/drop_sync" ] && exit 0
    awk -F' = ' '/^\[Peer\]/{if(k!="")print k"\t(none)\t(none)\t"a"\t0\t0\t0\toff"; k="";a=""}
                 /^PublicKey/{k=$2} /^AllowedIPs/{a=$2}
                 END{if(k!="")print k"\t(none)\t(none)\t"a"\t0\t0\t0\toff"}' "$3" > "$S/peers" ;;
  *) exit 1 ;;
esac
)SH";

}  // namespace zelto::wireguard::testing
