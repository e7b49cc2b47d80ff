#pragma once
// Direct or relay service: the coordinator that decides and keeps the mode, and its watchdog.
// (Public surface agreed with the agent and setup; the relay tunnel itself is in relay.h.)
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/service.h"
#include "relay/relay_api.h"
#include "wireguard/base.h"

namespace zelto {

struct ApplyResult;

using Lines = std::vector<std::string>;

class RelayCoordinator {
 public:
  using OnChange = std::function<void(const std::string& mode, const Lines& lines)>;
  using PortStatus = std::function<std::optional<ApplyResult>()>;
  using OnReplaced = std::function<void(const std::string& other_device_id)>;

  RelayCoordinator(Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend, RelayApi* api,
                   OnChange on_change = {}, PortStatus port_status = {}, OnReplaced on_replaced = {});
  ~RelayCoordinator();

  Lines apply(const nlohmann::json& provisioning);
  Lines handle_order(const nlohmann::json& order);
  Lines handle_plan(const nlohmann::json& order);
  nlohmann::ordered_json status();
  std::string adopt();
  // The mode after the last decision ("direct", "relay") or none; the relay in use.
  std::optional<std::string> mode() const;
  std::optional<nlohmann::json> relay_info() const;

  // Further operations (request_relay, release_relay, reevaluate, refresh, check_network, ...)
  // are declared by the implementation below this line.
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto
