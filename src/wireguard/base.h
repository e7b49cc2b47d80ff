#pragma once
// The one interface through which the rest of the agent manages the server's VPN clients.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"

namespace zelto::wireguard {

namespace fs = std::filesystem;

// Error kind of the backends: one Spanish message for logs and command replies.
class WireGuardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What add_client gives back.
struct ClientRecord {
  std::string name;
  std::string public_key;  // empty when the backend does not know it (PiVPN)
  std::string address;     // tunnel address without prefix; empty when unknown (PiVPN)
  std::string created;     // "%Y-%m-%d"
  std::optional<std::string> expires;  // "%Y-%m-%d"; absent when the client does not expire
  std::optional<fs::path> conf_path;
  std::map<std::string, std::string> extra;
};

// One row of connected clients; to_json() gives the eight keys in their fixed order
// ("Name", "Remote IP", "Virtual IP", "Bytes Received", "Bytes Sent", "Last Seen",
// "Last Handshake", "connected").
struct ClientRow {
  std::string name;
  std::string remote_ip = "-";
  std::string virtual_ip = "-";
  std::string bytes_received = "0B";
  std::string bytes_sent = "0B";
  std::string last_seen = "never";
  std::int64_t last_handshake = 0;
  bool connected = false;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ClientRow&) const = default;
};

// What connected_clients gives: rows (native) or the raw text of `pivpn wg -c` (PiVPN).
// Callers that need rows read `rows`, which is empty when only text is known.
struct ConnectedClients {
  std::vector<ClientRow> rows;
  std::optional<std::string> raw_text;

  // A JSON list of rows, or the JSON string of the raw text: what the status message carries.
  nlohmann::ordered_json to_json() const;
};

class WireGuardBackend {
 public:
  // Set by the relay tunnel while the server is served through a relay; read by add_client.
  struct ClientOverrides {
    std::optional<std::string> endpoint;  // "host:port", written into new client files unchanged
    std::optional<int> mtu;               // an "MTU = <n>" line in new client files
  };

  virtual ~WireGuardBackend() = default;

  // "base", "native" or "pivpn".
  virtual std::string name() const { return "base"; }

  // The two overrides are one consistent pair for readers on other threads.
  ClientOverrides client_overrides() const;
  void set_client_overrides(ClientOverrides overrides);
  std::optional<std::string> client_endpoint_override() const;
  std::optional<int> client_mtu_override() const;
  void set_client_endpoint_override(std::optional<std::string> endpoint);
  void set_client_mtu_override(std::optional<int> mtu);

  // The server's interface name (every backend has one).
  virtual std::string interface() const = 0;
  // Path of the server file, where the backend keeps one (native only).
  virtual std::optional<fs::path> server_conf() const { return std::nullopt; }

  virtual ClientRecord add_client(const std::string& name, int days = 365) = 0;
  virtual bool remove_client(const std::string& name) = 0;
  virtual fs::path client_conf_path(const std::string& name) const = 0;
  virtual std::vector<std::string> list_clients() = 0;
  virtual ConnectedClients connected_clients() = 0;
  virtual bool is_running() = 0;
  // Makes sure every client has its route; how many clients it went through.
  virtual int asegurar_rutas() { return 0; }
  // Whether the client file and the admitted peer belong together; a backend that cannot tell says yes.
  virtual bool conf_hace_pareja(const std::string& name) { return true; }

 private:
  mutable std::mutex overrides_mu_;
  ClientOverrides overrides_;
};

// The backend for `wg_backend` of the settings ("native" or "pivpn"); a new instance per call.
// Any other kind: WireGuardError "Backend WireGuard desconocido: <kind>".
std::shared_ptr<WireGuardBackend> get_backend(const Settings& settings);

}  // namespace zelto::wireguard
