#pragma once
// The status channel and what both channels to the backend share: the context, the snapshot
// file, the connection options, the reconnection pause and the counting of rejections.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config.h"
#include "link/ws_options.h"
#include "wireguard/base.h"

namespace zelto {

class UpnpService;

inline constexpr int STATUS_INTERVAL = 20;
inline constexpr int DIAGNOSE_EVERY = 6;
inline constexpr int RECONNECT_DELAY = 5;
inline constexpr int RECHAZOS_PARA_RETIRARSE = 2;
inline constexpr int ESPERA_RETIRADO = 300;
inline constexpr const char* ESTADO_FILE = "estado.json";
inline constexpr int PING_INTERVAL = 30;
inline constexpr int PING_TIMEOUT = 50;

// The channels' pauses and keep-alive, in seconds. The program keeps the constants; tests
// shorten them so that a run takes seconds.
struct ChannelTimings {
  double status_interval = STATUS_INTERVAL;
  double reconnect_delay = RECONNECT_DELAY;
  double retired_delay = ESPERA_RETIRADO;
  double ping_interval = PING_INTERVAL;
  double ping_timeout = PING_TIMEOUT;
  double internet_wait = 5;  // between two probes while the Internet does not answer
};

// State shared by the two channels and the workers. Every access takes the lock for that one
// access only, so no lock is ever held across I/O.
class SharedState {
 public:
  std::optional<nlohmann::ordered_json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::ordered_json value);
  bool contains(const std::string& key) const;
  // Read-change-write of one key as one access (counters, the order history).
  nlohmann::ordered_json update(const std::string& key,
                                const std::function<nlohmann::ordered_json(std::optional<nlohmann::ordered_json>)>& change);
  bool flag(const std::string& key) const;  // a boolean key; false when absent or not a boolean

 private:
  mutable std::mutex mu_;
  nlohmann::ordered_json values_ = nlohmann::ordered_json::object();
};

struct NotifyContext {
  Settings settings;
  std::string device_token;
  std::string email;
  std::string ws_token;
  std::shared_ptr<wireguard::WireGuardBackend> backend;
  UpnpService* upnp_service = nullptr;  // only when the host runs the port service in this process
  SharedState state;
  std::function<void(const nlohmann::json&)> on_relay_change;
  std::function<void(const nlohmann::json&)> on_plan_change;
  std::function<std::optional<nlohmann::ordered_json>()> relay_status;
  std::function<void()> on_unlinked;
  ChannelTimings timings;

  // "token=...&device_id=..." form-URL-encoded; device_id left out when it cannot be read.
  std::string query() const;
};

// The status message (blocking: network lookups, wg runs).
nlohmann::ordered_json build_status_message(NotifyContext& ctx, bool include_diagnose = true);
// Writes estado.json through estado.json.tmp; a failure costs one debug line.
void guardar_estado(NotifyContext& ctx, const nlohmann::ordered_json& message);
// {} or {"rx", "tx"} of the relay tunnel wg-relay.
nlohmann::ordered_json relay_traffic(NotifyContext& ctx);
// Whether the WireGuard server is up; true when that cannot be found out.
bool servidor_en_marcha(NotifyContext& ctx);
// The connection options of both channels.
ws::ConnectOptions ws_connect_kwargs(const Settings& settings, const ChannelTimings& timings = {});
// Counts a closed connection of either channel; `close_code` is the code of the backend's close
// frame (none when none came). Two 4003 closes without a status message between retire the machine.
void anotar_cierre(NotifyContext& ctx, std::optional<int> close_code);
// Seconds to wait before reconnecting either channel.
double espera_reconexion(const NotifyContext& ctx);

}  // namespace zelto
