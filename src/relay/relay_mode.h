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
#include "network/check_router_public_ip.h"
#include "relay/relay.h"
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
  // The network reading and the monotonic clock (seconds); hosts keep the defaults, tests replace them.
  using Diagnose = std::function<RouterDiagnosis(const Settings&)>;
  using Clock = std::function<double()>;

  static constexpr const char* CGNAT = RouterDiagnosis::ROUTER_WAN_PRIVATE_OR_CGNAT;
  static constexpr const char* NO_UPNP = RouterDiagnosis::NO_UPNP;
  static constexpr const char* WAN_DIFF = RouterDiagnosis::WAN_PUBLIC_BUT_DIFF;
  static constexpr const char* UPNP_NO_PORT = RouterDiagnosis::UPNP_OK_BUT_PORT_REFUSED;
  static constexpr const char* DIRECT = "direct";
  static constexpr const char* RELAY = "relay";
  static constexpr int CHECK_INTERVAL = 300;
  static constexpr int CONFIRM_TICKS = 2;
  static constexpr int FRESH_ENOUGH = 60;
  static constexpr int GRACIA_SALUDO = 30;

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

  // Blocked site: clients cannot reach it directly.
  static bool needs_relay(const std::optional<RouterDiagnosis>& diagnosis);
  static std::string relay_reason(const std::optional<RouterDiagnosis>& diagnosis);
  // Id of the machine that serves the account when it is not this one.
  static std::optional<std::string> equipo_ajeno(const Settings& settings, const nlohmann::json& provisioning);

  bool auto_direct() const;
  bool enabled() const;
  bool plan_excludes_relay() const;

  Lines request_relay(std::optional<RouterDiagnosis> diagnosis = std::nullopt);
  Lines release_relay();
  Lines reevaluate();
  Lines refresh(const std::string& action = "reconfigure");
  RouterDiagnosis check_network(double max_age = 0);

  // Watchdog (one pass) and the review request that lets the next direct-mode pass skip the
  // two-reading confirmation. pedir_revision may be called from any thread.
  Lines watchdog();
  void pedir_revision(const std::string& reason = "");
  bool _tunel_mudo();

  std::optional<std::string> last_error() const;
  std::optional<RouterDiagnosis> last_diagnose() const;
  nlohmann::json plan() const;
  int direct_streak() const;
  int blocked_streak() const;
  const RelayTunnel& tunnel() const;

  void set_diagnose(Diagnose diagnose);
  void set_clock(Clock clock);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the coordinator's watchdog on a thread of its own, every CHECK_INTERVAL seconds unless
// given another interval; each report line is logged as "[relay] <line>".
class RelayService : public ThreadService {
 public:
  explicit RelayService(RelayCoordinator& coordinator, std::optional<double> interval = std::nullopt);
  ~RelayService() override;

 protected:
  void tick() override;

 private:
  RelayCoordinator& coordinator_;
};

}  // namespace zelto
