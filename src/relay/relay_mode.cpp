/*
 * Decides whether this machine serves clients directly or through a relay, and carries out each
 * switch with a RelayTunnel. Inputs come from backend provisioning and orders, router diagnoses
 * with an optional UPnP port reading, and a periodic watchdog driven by RelayService. All state
 * lives in Impl: deciding operations hold a recursive lock and call one another (apply may run
 * check_network and request_relay), while getters and status take only the short state lock.
 * Switches made by go_relay, go_direct and retirarse update the state first and then report the
 * lines through on_change. The watchdog requires CONFIRM_TICKS consecutive readings before
 * changing mode, unless pedir_revision asked for a review.
 */
#include "relay/relay_mode.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "upnp/upnp.h"

namespace zelto {

using json = nlohmann::json;

namespace {

// Classifications that call for a relay; needs_relay and relay_reason both key on this map, so a
// classification missing from it never triggers relay mode.
const std::map<std::string, std::string>& reasons() {
  static const std::map<std::string, std::string> r = {
      {RelayCoordinator::CGNAT, "el router no tiene IP pública propia (CGNAT)"},
      {RelayCoordinator::NO_UPNP, "no se pudo abrir el puerto en el router (sin UPnP)"},
      {RelayCoordinator::WAN_DIFF, "hay otro NAT por encima del router (el operador)"},
      {RelayCoordinator::UPNP_NO_PORT, "el router no deja abrir el puerto por UPnP"},
  };
  return r;
}

// Returns a shared static null for a non-object record or a missing member, so callers can test
// the result without exceptions; the reference stays valid for the whole program.
const json& member(const json& record, const char* name) {
  static const json null_value;
  if (!record.is_object()) return null_value;
  auto it = record.find(name);
  return it == record.end() ? null_value : *it;
}

// A member read "as text": strings as they are, numbers in their JSON form, nothing as empty.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans are dumped too: true gives "true" and 42 gives "42"; null, arrays and objects all
  // read as an empty string.
  if (value.is_number() || value.is_boolean()) return value.dump();
  return "";
}

// An empty object {} counts as no relay record, so apply and handle_order do not switch to relay
// on it.
bool non_empty_record(const json& value) { return value.is_object() && !value.empty(); }

// Usable for a switch to relay mode: an endpoint that is present and not empty.
bool usable(const json& info) {
  const json& e = member(info, "endpoint");
  return e.is_string() && !e.get_ref<const std::string&>().empty();
}

// A boolean is taken as it is, a number counts as allowed unless it is 0, and anything else,
// including a string, allows relay.
bool plan_allows_relay(const json& plan) {
  const json& r = member(plan, "relay");
  if (r.is_boolean()) return r.get<bool>();
  if (r.is_number()) return r.get<double>() != 0;
  return true;  // absent: relay included
}

// Default clock: monotonic seconds, so diagnosis age and handshake grace are unaffected by
// wall-clock changes.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Members initialise in declaration order, so tunnel is built from settings and backend after they
// have been moved in.
struct RelayCoordinator::Impl {
  Impl(Settings s, std::shared_ptr<wireguard::WireGuardBackend> b, RelayApi* a, OnChange oc, PortStatus ps,
       OnReplaced orp)
      : settings(std::move(s)),
        backend(std::move(b)),
        api(a),
        on_change(std::move(oc)),
        port_status(std::move(ps)),
        on_replaced(std::move(orp)),
        tunnel(settings, backend) {}

  Settings settings;
  std::shared_ptr<wireguard::WireGuardBackend> backend;
  RelayApi* api;
  OnChange on_change;
  PortStatus port_status;
  OnReplaced on_replaced;
  RelayTunnel tunnel;
  // Set by the coordinator's constructor; needs_relay_confirmed uses it to run a fresh
  // check_network.
  RelayCoordinator* self = nullptr;
  // Replaceable through set_diagnose; check_network calls whatever is stored here.
  Diagnose diagnose = [](const Settings& s) { return zelto::diagnose(s); };
  Clock clock = steady_seconds;

  // Deciding operations run one at a time; they call one another, hence recursive.
  std::recursive_mutex decide_mu;
  // Guards the fields below for readers outside a decision (status, mode(), relay_info()).
  // Only deciding operations write them, always with both locks held.
  mutable std::mutex state_mu;
  // Empty until adopt or a decision sets it; readers treat empty as DIRECT.
  std::optional<std::string> mode;
  std::optional<json> relay_info;
  std::optional<RouterDiagnosis> last_diagnose;
  std::optional<std::string> last_error;
  json plan = json::object();
  // Clock time of the cached diagnosis, compared against max_age in check_network.
  double diagnose_at = 0;
  // Consecutive watchdog passes in relay mode whose reading no longer needs relay; blocked_streak
  // is the converse count in direct mode.
  int direct_streak = 0;
  int blocked_streak = 0;
  // Clock time of the last successful go_relay, starting the handshake grace; adopt never sets it,
  // and retirarse clears it.
  std::optional<double> tunel_desde;
  // Atomic because pedir_revision sets it without taking any lock; watchdog consumes it.
  std::atomic<bool> revisar_ya{false};

  // state_mu is not recursive: change must not call a getter or set again, or the thread
  // deadlocks.
  template <class F> void set(F&& change) {
    std::lock_guard lock(state_mu);
    change();
  }
  void set_error(const std::string& message) {
    set([&] { last_error = message; });
  }
  // Shared steps of the deciding operations; the caller holds the deciding lock.
  Lines go_relay(const json& info) {
    Lines lines;
    try {
      // On failure nothing in the state changes and on_change is not called; the mode stays as it
      // was and only last_error records the cause.
      lines = tunnel.enable(info);
    } catch (const std::exception& e) {
      set_error(e.what());
      log::error("no se pudo levantar el túnel al relay: {}", e.what());
      return {fmt::format("No se pudo levantar el túnel al relay: {}", e.what())};
    }
    // Taken before the state update so the grace period counts from the moment the tunnel came up.
    const double now = clock();
    set([&] {
      mode = RelayCoordinator::RELAY;
      relay_info = info;
      last_error.reset();
      tunel_desde = now;
    });
    // Called after the state update, so the callback already sees RELAY.
    notify(lines);
    return lines;
  }

  Lines go_direct(bool quiet) {
    Lines lines;
    try {
      lines = tunnel.disable();
    } catch (const std::exception& e) {
      set_error(e.what());
      log::error("no se pudo parar el túnel al relay: {}", e.what());
      // Unlike go_relay, a failed teardown still switches the mode to DIRECT and notifies.
      lines = {fmt::format("No se pudo parar el túnel al relay: {}", e.what())};
    }
    // The closing line is added only when there is something to report, which includes a failure
    // message, and never in quiet mode.
    if (!lines.empty() && !quiet) lines.push_back("Los clientes vuelven a conectar directamente a tu conexión.");
    set([&] {
      mode = RelayCoordinator::DIRECT;
      relay_info.reset();
    });
    notify(lines);
    return lines;
  }

  Lines retirarse(const std::string& other) {
    log::warning("este equipo ya no es el servidor de la cuenta (ahora lo sirve {}): se aparta", other);
    Lines lines = {"Este equipo ya no es el que sirve tu servidor Zelto: ahora lo hace otro. Se deja de servir aquí."};
    // Reading mode without state_mu is fine here: the deciding lock is held and only deciders
    // write it. The conf file check also covers a tunnel adopted from disk.
    if (mode == RelayCoordinator::RELAY || std::filesystem::exists(tunnel.conf_path())) {
      try {
        for (auto& l : tunnel.disable()) lines.push_back(std::move(l));
      } catch (const std::exception& e) {
        log::warning("no se pudo bajar el túnel al relay: {}", e.what());
        lines.push_back(fmt::format("No se pudo bajar el túnel al relay: {}", e.what()));
      }
    }
    set([&] {
      mode = RelayCoordinator::DIRECT;
      relay_info.reset();
      tunel_desde.reset();
    });
    // A throwing on_replaced is only logged, so notify still runs after it.
    if (on_replaced) {
      try {
        on_replaced(other);
      } catch (const std::exception& e) {
        log::warning("on_replaced falló: {}", e.what());
      }
    }
    notify(lines);
    return lines;
  }

  // With an API client, the relay is told this machine's current key again; the stored data
  // stands whenever the backend cannot answer with better.
  json confirmar_clave(const json& info) {
    // Without an API client, or when the call fails or the answer lacks an endpoint, the stored
    // record is returned unchanged and the caller goes on with it.
    if (!api) return info;
    json answer;
    try {
      answer = api->relay_enable(tunnel.public_key());
    } catch (const std::exception& e) {
      set_error(e.what());
      log::warning("no se pudo confirmar en el relay la clave de este equipo: {}", e.what());
      return info;
    }
    if (usable(answer)) return answer;
    log::warning("el backend no devolvio los datos del relay; se usan los guardados");
    return info;
  }

  bool needs_relay_confirmed(const RouterDiagnosis& d) {
    if (!RelayCoordinator::needs_relay(d)) return false;
    // A missing UPnP reply may be passing, so NO_UPNP alone is not trusted; every other relay
    // classification is accepted at once.
    if (d.classification != RelayCoordinator::NO_UPNP) return true;
    log::info("sin respuesta UPnP; se repite el diagnostico antes de pedir relay");
    // Age 0 forces a fresh diagnosis, which also replaces last_diagnose; callers then pass that
    // newer reading to request_relay.
    return RelayCoordinator::needs_relay(self->check_network(0));
  }

  void notify(const Lines& lines) {
    if (!on_change) return;
    try {
      // Listener exceptions are logged and dropped, so a faulty callback never aborts a decision.
      on_change(mode.value_or(DIRECT), lines);
    } catch (const std::exception& e) {
      log::warning("on_change falló: {}", e.what());
    }
  }
};

RelayCoordinator::RelayCoordinator(Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend,
                                   RelayApi* api, OnChange on_change, PortStatus port_status, OnReplaced on_replaced)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(backend), api, std::move(on_change),
                                   std::move(port_status), std::move(on_replaced))) {
  impl_->self = this;
}

RelayCoordinator::~RelayCoordinator() = default;

// ---- questions ----

bool RelayCoordinator::needs_relay(const std::optional<RouterDiagnosis>& d) {
  // No diagnosis, or a host that owns a public IP, never needs a relay whatever the
  // classification.
  if (!d || d->host_public_ip) return false;
  return reasons().count(d->classification) > 0;
}

std::string RelayCoordinator::relay_reason(const std::optional<RouterDiagnosis>& d) {
  if (d) {
    auto it = reasons().find(d->classification);
    if (it != reasons().end()) return it->second;
  }
  // Used when there is no diagnosis or its classification is not in the table.
  return "la red no admite conexiones entrantes";
}

std::optional<std::string> RelayCoordinator::equipo_ajeno(const Settings& settings, const json& provisioning) {
  // Both ids are trimmed, so " abc " matches "abc"; a numeric device_id such as 42 compares as
  // "42".
  const std::string registered = trim(text_of(member(provisioning, "device_id")));
  const std::string mine = trim(settings.device_id());
  // With either id missing there is no conflict to report.
  if (registered.empty() || mine.empty()) return std::nullopt;
  if (registered != mine) return registered;
  return std::nullopt;
}

bool RelayCoordinator::auto_direct() const { return impl_->settings.get_bool({"relay", "auto_direct"}, false); }

bool RelayCoordinator::plan_excludes_relay() const {
  std::lock_guard lock(impl_->state_mu);
  // An empty plan means none received yet, and it never excludes relay.
  return !impl_->plan.empty() && !plan_allows_relay(impl_->plan);
}

bool RelayCoordinator::enabled() const {
  if (plan_excludes_relay()) return false;
  // The plan takes priority; the setting only matters when the plan allows relay, and it defaults
  // to on.
  return impl_->settings.get_bool({"relay", "enabled"}, true);
}

std::optional<std::string> RelayCoordinator::mode() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->mode;
}

std::optional<json> RelayCoordinator::relay_info() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->relay_info;
}

std::optional<std::string> RelayCoordinator::last_error() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->last_error;
}

std::optional<RouterDiagnosis> RelayCoordinator::last_diagnose() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->last_diagnose;
}

json RelayCoordinator::plan() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->plan;
}

int RelayCoordinator::direct_streak() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->direct_streak;
}

int RelayCoordinator::blocked_streak() const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->blocked_streak;
}

const RelayTunnel& RelayCoordinator::tunnel() const { return impl_->tunnel; }

void RelayCoordinator::set_diagnose(Diagnose diagnose) {
  // Taking the deciding lock keeps a swap from landing in the middle of a decision.
  std::lock_guard lock(impl_->decide_mu);
  impl_->diagnose = std::move(diagnose);
}

void RelayCoordinator::set_clock(Clock clock) {
  std::lock_guard lock(impl_->decide_mu);
  impl_->clock = std::move(clock);
}

nlohmann::ordered_json RelayCoordinator::status() {
  // A consistent copy, taken without waiting for a decision in progress; the tunnel facts
  // are gathered afresh outside any lock.
  std::optional<std::string> mode;
  std::optional<json> info;
  {
    std::lock_guard lock(impl_->state_mu);
    mode = impl_->mode;
    info = impl_->relay_info;
  }
  // The tunnel's own status is read outside every lock, so a slow command cannot block other
  // readers.
  nlohmann::ordered_json j = impl_->tunnel.status();
  j["mode"] = mode.value_or(DIRECT);
  // Both keys are always present, null when there is no relay record or the member is absent or
  // null.
  j["relay_name"] = nullptr;
  j["client_endpoint"] = nullptr;
  if (info) {
    if (const json& n = member(*info, "name"); !n.is_null()) j["relay_name"] = n;
    if (const json& e = member(*info, "client_endpoint"); !e.is_null()) j["client_endpoint"] = e;
  }
  return j;
}

RouterDiagnosis RelayCoordinator::check_network(double max_age) {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  // A positive max_age reuses a cached diagnosis younger than it: with max_age 60, a diagnosis
  // taken 30 s ago is returned as is. An age of 0 always diagnoses afresh.
  if (max_age > 0 && m.last_diagnose && m.clock() - m.diagnose_at < max_age) return *m.last_diagnose;

  RouterDiagnosis d = m.diagnose(m.settings);
  // The diagnosis sees only addresses; a router that answers UPnP and still refuses the
  // mapping is, from outside, a router without UPnP. Only a firm refusal counts.
  if (d.classification == RouterDiagnosis::PUBLIC_IP_ON_ROUTER && m.port_status) {
    std::optional<ApplyResult> ports;
    bool read = true;
    try {
      ports = m.port_status();
    } catch (const std::exception& e) {
      log::warning("no se pudo leer el estado de los puertos: {}", e.what());
      // A port reading that throws is treated as unread and leaves the classification alone.
      read = false;
    }
    // Only a router that replied, opened nothing and reported errors counts as a refusal; nothing
    // opened with no errors stays PUBLIC_IP_ON_ROUTER.
    if (read && ports && ports->router && ports->opened.empty() && !ports->errors.empty()) {
      log::info("el router no abre el puerto por UPnP: {}", join(ports->errors, "; "));
      d.classification = UPNP_NO_PORT;
      d.notes.push_back(
          "El router tiene IP publica y responde al UPnP, pero no acepta abrir el puerto. Desde fuera no entra nadie: "
          "hace falta relay.");
    }
  }
  // The cache time is taken after the diagnosis and the port reading finish.
  const double now = m.clock();
  m.set([&] {
    m.last_diagnose = d;
    m.diagnose_at = now;
  });
  return d;
}

Lines RelayCoordinator::request_relay(std::optional<RouterDiagnosis> diagnosis) {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  // The reason comes from the given diagnosis, or from the cached one when none is passed.
  Lines lines = {fmt::format("Se activa el modo relay: {}.", relay_reason(diagnosis ? diagnosis : m.last_diagnose))};
  // Without an API client nothing is asked and the state stays as it was.
  if (!m.api) {
    lines.push_back("Este servicio no puede pedir el relay; hazlo desde la app.");
    return lines;
  }
  json answer;
  try {
    answer = m.api->relay_enable(m.tunnel.public_key());
  } catch (const std::exception& e) {
    m.set_error(e.what());
    log::error("no se pudo activar el modo relay: {}", e.what());
    lines.push_back(fmt::format("No se pudo activar el modo relay: {}", e.what()));
    return lines;
  }
  // An answer without a non-empty endpoint leaves the mode unchanged and records an error.
  if (!usable(answer)) {
    m.set_error("el backend no devolvió los datos del relay");
    lines.push_back("El backend no devolvió los datos del relay.");
    return lines;
  }
  for (auto& l : m.go_relay(answer)) lines.push_back(std::move(l));
  return lines;
}

Lines RelayCoordinator::release_relay() {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  Lines lines;
  if (m.api) {
    try {
      // The backend is told first, but a failure here does not stop the local switch to direct
      // below.
      m.api->relay_disable();
      lines.push_back("Puerto liberado en el relay.");
    } catch (const std::exception& e) {
      m.set_error(e.what());
      log::error("no se pudo liberar el relay: {}", e.what());
      lines.push_back(fmt::format("No se pudo avisar al backend: {}", e.what()));
    }
  }
  for (auto& l : m.go_direct(false)) lines.push_back(std::move(l));
  return lines;
}

Lines RelayCoordinator::apply(const json& provisioning) {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
    // A provisioning that names another device is not applied at all: neither its plan nor its
    // key.
    if (auto other = equipo_ajeno(m.settings, provisioning)) return m.retirarse(*other);

  // The plan is stored before enabled() is consulted, so a new plan takes effect in this same
  // decision.
  if (const json& p = member(provisioning, "plan"); p.is_object()) m.set([&] { m.plan = p; });
  // The key is remade, if the owner changed, before any public key is sent to the backend below.
  if (m.tunnel.ensure_key_for(text_of(member(provisioning, "device_token"))))
    log::info("clave del tunel rehecha: la anterior era de otro servidor");

  std::string backend_mode = text_of(member(provisioning, "mode"));
  if (backend_mode.empty()) backend_mode = DIRECT;
  const json& info = member(provisioning, "relay");
  // A relay order from the backend with a record is followed even when the local setting or plan
  // would disable relay.
  if (backend_mode == RELAY && non_empty_record(info)) return m.go_relay(m.confirmar_clave(info));
  // Quiet: no closing line about clients, because direct mode here comes from configuration, not
  // from the network.
  if (!enabled()) return m.go_direct(true);

  RouterDiagnosis reading = check_network(FRESH_ENOUGH);
  // last_diagnose() may be the re-diagnosis made by needs_relay_confirmed rather than reading.
  if (m.needs_relay_confirmed(reading)) return request_relay(last_diagnose());
  return m.go_direct(false);
}

Lines RelayCoordinator::reevaluate() {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
    RouterDiagnosis reading = check_network(FRESH_ENOUGH);
  const bool relaying = m.mode == RELAY;
  // Staying in relay needs only a plain reading; entering it needs the NO_UPNP case confirmed.
  const bool need = relaying ? needs_relay(reading) : m.needs_relay_confirmed(reading);

  // The mode is left as it is, even while relaying.
  if (need && !enabled()) return {"La red no admite conexiones entrantes y el plan no incluye relay."};
  if (need && relaying) {
    // A tunnel that is down is rebuilt from the record in memory, or else from the conf file
    // through ensure_up; if neither works, the message below still reports relay as needed.
    if (!m.tunnel.status().value("up", false)) {
      if (m.relay_info) return m.go_relay(*m.relay_info);
      if (m.tunnel.ensure_up()) return {"Túnel al relay levantado de nuevo."};
    }
    return {"La red sigue necesitando relay."};
  }
  if (need) return request_relay(last_diagnose());
  if (!relaying) return {"La red admite conexiones directas; ya se servía así."};
  // Relay stays in place because the backend cannot be told to release the port.
  if (!m.api) return {"La red admite conexiones directas, pero este servicio no puede avisar al backend: hay que abrir la app."};
  return release_relay();
}

Lines RelayCoordinator::handle_plan(const json& order) {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  const json& plan = member(order, "plan");
  // Orders without a plan object change nothing.
  if (!plan.is_object()) return {};
  // Read before the new plan is stored, to detect the change from disabled to enabled.
  const bool was_enabled = enabled();
  m.set([&] { m.plan = plan; });
  const json& name = member(plan, "name");
  log::info("plan actualizado: {} (relay={})", name.is_string() ? name.get<std::string>() : name.dump(),
            plan_allows_relay(plan) ? "true" : "false");
  // After an upgrade the machine may have been serving badly without being allowed a relay.
  // After a downgrade the backend has released the port already and sends a relay order.
  if (enabled() && !was_enabled && m.mode != RELAY) return reevaluate();
  return {};
}

Lines RelayCoordinator::handle_order(const json& order) {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  std::string action = text_of(member(order, "action"));
  // A missing action means reconfigure, which ends in refresh.
  if (action.empty()) action = "reconfigure";
  log::info("orden de relay recibida: {}", action);
  // These actions switch locally without calling the backend.
  if (action == "disable" || action == "direct") return m.go_direct(false);
  // The order carries the relay's data: it is applied without asking anything.
  if (const json& info = member(order, "relay"); non_empty_record(info)) return m.go_relay(info);
  return refresh(action);
}

Lines RelayCoordinator::refresh(const std::string& action) {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  log::info("reconfigurando el modo de conexión ({})", action);
  // Without an API client the state stays as it was, apart from last_error.
  if (!m.api) {
    m.set_error("sin sesión para consultar el backend");
    return {"No se puede consultar el backend desde este servicio."};
  }
  json provisioning;
  try {
    provisioning = m.api->provisioning();
  } catch (const std::exception& e) {
    m.set_error(e.what());
    log::error("no se pudo leer el provisioning: {}", e.what());
    return {fmt::format("No se pudo consultar el backend: {}", e.what())};
  }
  return apply(provisioning);
}

std::string RelayCoordinator::adopt() {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  // The mode is taken only from whether wg-relay.conf exists; the tunnel is neither brought up nor
  // checked, and on_change is not called.
  std::string mode = std::filesystem::exists(m.tunnel.conf_path()) ? RELAY : DIRECT;
  // Clients created by this process must point where the relay receives them, not at a home
  // that cannot be reached; the process that enabled the relay left where that is.
  if (mode == RELAY) m.tunnel.restore_client_defaults();
  m.set([&] { m.mode = mode; });
  return mode;
}

// ---- watchdog ----

bool RelayCoordinator::_tunel_mudo() {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  // Online means a live handshake; a tunnel that is down always counts as mute.
  nlohmann::ordered_json s = m.tunnel.status();
  if (s.value("online", false)) return false;
  if (!s.value("up", false)) return true;
  // A new tunnel is given time for its first handshake; one adopted from disk is not.
  if (m.tunel_desde && m.clock() - *m.tunel_desde < GRACIA_SALUDO) return false;
  return true;
}

void RelayCoordinator::pedir_revision(const std::string& reason) {
  if (!reason.empty()) log::info("se pide revisar el modo de conexion: {}", reason);
  // Only sets the flag, so it can be called from any thread, even during a decision; the next
  // direct-mode watchdog pass consumes it.
  impl_->revisar_ya.store(true);
}

Lines RelayCoordinator::watchdog() {
  std::lock_guard decide(impl_->decide_mu);
  auto& m = *impl_;
  
  if (m.mode == RELAY) {
    Lines lines;
    if (_tunel_mudo()) {
      log::warning(
          "el túnel al relay lleva {} s sin saludo: puede que el relay no conozca esta clave. Se vuelve a dar de alta.",
          GRACIA_SALUDO);
      if (m.relay_info) {
        json info = m.confirmar_clave(*m.relay_info);
        // Exceptions from enable are not caught here, so they reach the caller of watchdog.
        for (auto& l : m.tunnel.enable(info)) lines.push_back(std::move(l));
      } else if (m.tunnel.ensure_up()) {
        lines.push_back("Túnel al relay levantado de nuevo.");
      }
    }
    // Without an API client the watchdog only repairs the tunnel; the streak is never counted.
    if (!m.api) return lines;
    RouterDiagnosis reading = check_network(0);
    if (needs_relay(reading)) {
      // One reading that still needs relay restarts the count, so only consecutive good readings
      // lead toward direct mode.
      m.set([&] { m.direct_streak = 0; });
      return lines;
    }
    m.set([&] { ++m.direct_streak; });
    // Mode changes only after CONFIRM_TICKS consecutive good passes.
    if (m.direct_streak < CONFIRM_TICKS) return lines;
    if (!auto_direct()) {
      // The count is left as it is: the reminder comes again on every pass.
      lines.push_back(
          "El router ya admite conexiones directas. El relay sigue activo: cambiar de modo obliga a los clientes a "
          "descargar otra vez su configuración.");
      return lines;
    }
    m.set([&] { m.direct_streak = 0; });
    for (auto& l : release_relay()) lines.push_back(std::move(l));
    return lines;
  }

  // Consumed before the early returns, so a review asked while disabled or without an API client
  // is dropped, not kept.
  const bool review = m.revisar_ya.exchange(false);
  if (!enabled() || !m.api) return {};
  RouterDiagnosis reading = check_network(0);
  if (!needs_relay(reading)) {
    // One reading that allows direct connections restarts the count.
    m.set([&] { m.blocked_streak = 0; });
    return {};
  }
  // A requested review skips the count but still needs the NO_UPNP case confirmed.
  if (review && m.needs_relay_confirmed(reading)) {
    m.set([&] { m.blocked_streak = 0; });
    return request_relay(last_diagnose());
  }
  m.set([&] { ++m.blocked_streak; });
  if (m.blocked_streak < CONFIRM_TICKS) return {};
  // Reset before the request, so a failed request starts counting again from zero.
  m.set([&] { m.blocked_streak = 0; });
  return request_relay(last_diagnose());
}

// ---- service ----

RelayService::RelayService(RelayCoordinator& coordinator, std::optional<double> interval)
    : ThreadService(interval.value_or(RelayCoordinator::CHECK_INTERVAL)), coordinator_(coordinator) {}

// The thread calls tick() of this object: it must end before the object does.
RelayService::~RelayService() { shutdown(); }

void RelayService::tick() {
  // Each result line of a watchdog pass is logged with the relay prefix.
  for (const auto& line : coordinator_.watchdog()) log::info("[relay] {}", line);
}

}  // namespace zelto
