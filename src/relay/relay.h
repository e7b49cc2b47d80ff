#pragma once
// The machine's side of relay mode: the outbound tunnel to a relay server (its key, its owner
// mark and its file), lowering and restoring the server's MTU, and the endpoint and MTU that new
// client files carry meanwhile. It only carries out decisions; relay_mode.h makes them.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "wireguard/base.h"

namespace zelto {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// One Spanish message for the user.
class RelayTunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RelayTunnel {
 public:
  static constexpr const char* INTERFACE = "wg-relay";
  static constexpr const char* KEY_FILE = "relay.key";
  static constexpr const char* OWNER_FILE = "relay.key.owner";
  // Where new clients connect while relaying, kept for the next start of another process: the
  // overrides live in memory, and notify starts after the setup run that enabled the relay.
  static constexpr const char* CLIENTS_FILE = "relay.json";
  static constexpr int DEFAULT_CLIENT_MTU = 1340;
  static constexpr int DEFAULT_TUNNEL_MTU = 1420;
  static constexpr const char* MTU_MARK = "zelto-relay";
  static constexpr const char* DEFAULT_TUNNEL_NETWORK = "10.99.0.0/16";

  RelayTunnel(Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend = nullptr);

  fs::path key_path() const;
  fs::path owner_path() const;
  fs::path conf_path() const;
  fs::path clients_path() const;
  const std::string& interface() const { return interface_; }

  // Made on first use. RelayTunnelError when the file holds something that is no key.
  std::string private_key() const;
  std::string public_key() const;
  // True when the existing key belonged to another owner and was thrown away.
  bool ensure_key_for(const std::string& owner_token) const;

  // The relay info record is the backend's: every member that reaches a file is checked first,
  // and a bad one fails with RelayTunnelError before anything is written or brought up.
  std::string build_conf(const nlohmann::json& info) const;
  fs::path write_conf(const nlohmann::json& info) const;

  Lines enable(const nlohmann::json& info) const;
  Lines pausar() const;
  // Leaving relay mode deletes wg-relay.conf (and relay.json): a file left behind would make
  // the next start of the agent resume relay service that the backend has ended.
  Lines disable() const;
  bool ensure_up() const;
  void set_client_defaults(const std::optional<std::string>& endpoint, std::optional<int> mtu) const;
  // Sets the overrides again from relay.json while wg-relay.conf exists; true when it did.
  bool restore_client_defaults() const;
  nlohmann::ordered_json status() const;

  // An MTU to set, or none to restore the hand-written one; true when the server file changed.
  bool set_server_mtu(std::optional<int> mtu) const;
  // A stopped server stays stopped; a running one ends up running or RelayTunnelError.
  static void reload_server(const fs::path& server_conf, const std::string& interface);
  static std::optional<std::string> server_public_key(const Settings& settings);

  // The owner mark of a token: 32 lowercase hex digits of its SHA-256.
  static std::string owner_mark(const std::string& owner_token);
  // Client MTU of a record (1340 when absent); RelayTunnelError when present but malformed.
  static int client_mtu_of(const nlohmann::json& info);
  // The record's client endpoint when present and not empty; RelayTunnelError when malformed.
  static std::optional<std::string> client_endpoint_of(const nlohmann::json& info);

 private:
  Settings settings_;
  std::shared_ptr<wireguard::WireGuardBackend> backend_;
  std::string interface_ = INTERFACE;
};

// What the server file's MTU edit does to a text (LF line ends); none when nothing changes.
// Exposed for tests and kept free of files so that every case is a table row.
std::optional<std::string> edit_server_mtu(const std::string& text, std::optional<int> mtu);

}  // namespace zelto
