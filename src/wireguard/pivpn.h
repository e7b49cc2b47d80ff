#pragma once
// The backend of single-board images that carry PiVPN: every change goes to `sudo pivpn`, which
// reads the new client's name and validity from two hand-off files beside the clients folder.
// Client files, addresses and keys stay PiVPN's business.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "wireguard/base.h"

namespace zelto::wireguard {

class PiVPNBackend : public WireGuardBackend {
 public:
  explicit PiVPNBackend(const Settings& settings);

  std::string name() const override { return "pivpn"; }
  std::string interface() const override { return interface_; }
  const fs::path& configs_dir() const { return configs_dir_; }
  // Parent of the clients folder; holds the hand-off files "name" and "days".
  const fs::path& home() const { return home_; }

  // Writes the hand-off files, then runs `sudo pivpn wg add`. The endpoint and MTU overrides
  // do not apply: PiVPN writes the client file itself.
  ClientRecord add_client(const std::string& name, int days = 365) override;
  // `sudo pivpn wg -r -y <name>`; true, or WireGuardError.
  bool remove_client(const std::string& name) override;
  fs::path client_conf_path(const std::string& name) const override;
  // Base names of the "*.conf" files of the clients folder, sorted; empty without the folder.
  std::vector<std::string> list_clients() override;
  // The raw text of `sudo pivpn wg -c`, whatever its exit status; no rows.
  ConnectedClients connected_clients() override;
  // `wg show <interface>` through PATH, without sudo.
  bool is_running() override;

  // Runs a command, killed after `run_timeout` (status 124); a non-zero exit fails with
  // WireGuardError "<command> fallo (<status>): <output>".
  RunResult _run(const std::vector<std::string>& args) const;

  Settings settings;
  // Longest one run of sudo/pivpn/wg may take; PiVPN's client creation grows with the number of
  // clients (about 2 s at 250 on a fast machine, several times that on a small board).
  static constexpr std::chrono::seconds RUN_TIMEOUT{120};
  std::chrono::milliseconds run_timeout = RUN_TIMEOUT;

 private:
  std::string interface_;
  fs::path configs_dir_;
  fs::path home_;
};

}  // namespace zelto::wireguard
