#pragma once
// The connection-mode step of setup: direct or relay through the relay coordinator, the relay
// endpoint in agent.yaml, and the VPN port in the host firewall.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "relay/relay_api.h"
#include "wireguard/base.h"

namespace zelto {

// Opens the record's vpn_port (51820 when absent or not a port) for UDP in the host firewall,
// unless firewall.manage is false; gives the line for the user.
std::string abrir_puerto(const Settings& settings, const nlohmann::json& provisioning);

// Applies the record through a relay coordinator that uses `api`, records relay_endpoint,
// opens the firewall; gives the lines for the user. Failures are lines, never exceptions.
std::vector<std::string> setup_connection_mode(const Settings& settings,
                                               std::shared_ptr<wireguard::WireGuardBackend> backend, RelayApi& api,
                                               const nlohmann::json& provisioning);

}  // namespace zelto
