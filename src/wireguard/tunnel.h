#pragma once
// Bringing WireGuard interfaces up and down from their files, and questions about them, with
// the differences of Linux (wg-quick), Windows (WireGuard for Windows services) and macOS
// (wg-quick on utun, per-peer routes) behind one set of operations chosen by the runtime
// platform value.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "wireguard/keys.h"

namespace zelto::wireguard {

// Error kind of interface control; carries one message for people.
class TunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace tunnel {

// Where the tools are searched on macOS after the search path (Homebrew, MacPorts); the
// same folders as for `wg` itself.
inline const std::vector<std::filesystem::path>& BREW_DIRS = WG_MAC_DIRS;
// Longest that one run of a tool (wg-quick, wg, wireguard.exe, sc, route) may take before it is
// killed and counted as failed; wg-quick may wait on name resolution of peers for a while.
inline constexpr std::chrono::seconds RUN_TIMEOUT{60};
// Latest handshake younger than this counts as online.
inline constexpr long long ONLINE_SECONDS = 180;

// The first peer of an interface. `details` false means the record is only "online" = false
// (no tool, interface down, no peer, malformed dump).
struct HandshakeInfo {
  bool online = false;
  bool details = false;
  long long last_handshake = 0;  // Unix seconds, 0 for never
  std::optional<std::string> endpoint;
  long long rx = 0;
  long long tx = 0;
};
// {"online": false} or {"online", "last_handshake", "endpoint" (when known), "rx", "tx"}.
nlohmann::ordered_json to_json(const HandshakeInfo& h);

// Name under which `wg` knows the interface (the utun name on macOS).
std::string real_interface(const std::string& interface);
// Per-peer routes; act on macOS only. `allowed_ips` is the peer's comma-separated list.
void add_routes(const std::string& interface, const std::string& allowed_ips);
void del_routes(const std::string& interface, const std::string& allowed_ips);
bool is_up(const std::string& interface);
HandshakeInfo handshake(const std::string& interface);
// Throws TunnelError; does nothing more than check the file when the interface is already up.
void up(const std::filesystem::path& conf_path, const std::string& interface);
// Never fails because the interface was already down.
void down(const std::string& interface, const std::optional<std::filesystem::path>& conf_path = std::nullopt);
void restart(const std::filesystem::path& conf_path, const std::string& interface);

// Internals, exposed for tests.
std::optional<std::filesystem::path> _tool(const std::string& name);
RunResult _run(const std::vector<std::string>& args, bool check = false);
void _rutas(const std::string& interface, const std::string& allowed_ips, const std::string& orden);
bool _service_exists(const std::string& interface);
// Polls `condition` every 0.5 s until it holds (an exception counts as not yet). At the
// deadline: soft logs a warning and returns, otherwise TunnelError "se agotó la espera de <what>".
void _wait_for(const std::function<bool()>& condition, double seconds, const std::string& what, bool soft = false);

// Folder where wg-quick on macOS leaves "<interface>.name" (default /var/run/wireguard);
// tests point it at a temporary folder.
std::filesystem::path name_dir();
void set_name_dir(std::filesystem::path dir);
// The limit of each run (default RUN_TIMEOUT); tests shorten it.
std::chrono::milliseconds run_timeout();
void set_run_timeout(std::chrono::milliseconds limit);

}  // namespace tunnel
}  // namespace zelto::wireguard
