#pragma once
// The backend of machines that run WireGuard themselves: the server file is the source of truth
// (a client exists exactly when a named peer is there), each client has its own file, and
// clients.json keeps addresses, dates and the last handshake ever seen.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_lock.h"
#include "common/process.h"
#include "core/config.h"
#include "wireguard/base.h"
#include "wireguard/conf.h"

namespace zelto::wireguard {

// An IPv4 address with the prefix length of its network, such as 10.8.0.1/24.
struct Ipv4Interface {
  std::uint32_t address = 0;  // host byte order
  int prefix = 32;

  std::uint32_t netmask() const { return prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }
  std::uint32_t network() const { return address & netmask(); }
  std::string address_text() const;  // "10.8.0.1"
  std::string network_text() const;  // "10.8.0.0/24"
  std::string text() const;          // "10.8.0.1/24"
};

class NativeBackend : public WireGuardBackend {
 public:
  static constexpr int ONLINE_WINDOW = 300;
  static constexpr const char* NAME_PATTERN = "^[A-Za-z0-9_.\\-]{1,64}$";
  static constexpr const char* DATE_FORMAT = "%Y-%m-%d";
  static constexpr const char* DEFAULT_PORT = "51820";
  // Endpoint host of client files when neither a setting nor an echo service gives one.
  static constexpr const char* PUBLIC_IP_PLACEHOLDER = "PUBLIC_IP";

  explicit NativeBackend(const Settings& settings);

  std::string name() const override { return "native"; }
  std::string interface() const override { return interface_; }
  std::optional<fs::path> server_conf() const override { return server_conf_; }
  const fs::path& configs_dir() const { return configs_dir_; }
  const fs::path& registry_path() const { return registry_path_; }

  ClientRecord add_client(const std::string& name, int days = 365) override;
  bool remove_client(const std::string& name) override;
  // Refuses a name outside the name pattern, so that no name ever steers a path.
  fs::path client_conf_path(const std::string& name) const override;
  std::vector<std::string> list_clients() override;
  ConnectedClients connected_clients() override;
  bool is_running() override;
  int asegurar_rutas() override;
  bool conf_hace_pareja(const std::string& name) override;

  // Held while a read-change-write of the server file or the registry runs: a mutex for the
  // threads of this instance and an advisory lock on "<server file>.lock" for other processes.
  // The relay tunnel takes it around its own edit of the server file. Not re-entrant.
  class FilesLock {
   public:
    explicit FilesLock(const NativeBackend& backend);

   private:
    std::unique_lock<std::mutex> mu_;
    std::optional<FileLock> file_;
  };
  FilesLock lock_files() const { return FilesLock(*this); }

  // Live state of the running interface.
  std::string wg_name() const;
  bool peer_en_marcha(const std::string& public_key);
  void sync_running_config();
  std::vector<ClientRow> _clients_from_registry();
  static std::string _human_bytes(double n);

  // Steps shared by the operations; none of them takes the files lock.
  static void validate_name(const std::string& name);  // WireGuardError "Nombre de cliente no valido: '<name>'"
  WGConfig _load_server() const;
  void _save_server(const WGConfig& cfg) const;
  nlohmann::ordered_json _registry() const;
  void _save_registry(const nlohmann::ordered_json& registry) const;
  static Ipv4Interface _server_network(const WGConfig& cfg);
  static Ipv4Interface _next_address(const WGConfig& cfg);
  std::string _endpoint_host() const;
  void _apply_peer(const std::string& public_key, const std::string& psk, const std::string& allowed_ips);
  // Takes the peer out of the running interface; a resynchronisation, when needed, pushes
  // `without` (the server file as it is about to be saved) or else the server file.
  void _remove_live_peer(const std::string& public_key, const WGConfig* without = nullptr);
  // `wg <args>` with check off unless asked; absent when the tool is missing.
  std::optional<RunResult> _wg(const std::vector<std::string>& args, bool check = false);

  Settings settings;

 protected:
  // Called after each change of the files or of the running interface in add_client and
  // remove_client ("server", "client file", "registry", "live"): the points where a crash
  // leaves the state as it is; tests place crashes here.
  virtual void after_step(const char* step) { (void)step; }
  // Seconds since the epoch; read once per operation.
  virtual std::int64_t clock_now() const;

 private:
  std::vector<ClientRow> rows_from_dump(const std::string& dump_text, std::int64_t now);
  void _sync_running(const WGConfig& cfg);

  std::string interface_;
  fs::path server_conf_;
  fs::path configs_dir_;
  fs::path registry_path_;
  mutable std::mutex files_mu_;
};

// Reads "a.b.c.d" or "a.b.c.d/n" (a bare address is /32). An IPv6 address throws WireGuardError
// "Solo se soporta IPv4 en la direccion del servidor."; anything else that is no address throws
// std::invalid_argument.
Ipv4Interface parse_ipv4_interface(const std::string& text);

// The lock file beside a server file ("<server file>.lock"); whoever deletes a server file of
// ours deletes it too.
fs::path files_lock_path(const fs::path& server_conf);

}  // namespace zelto::wireguard
