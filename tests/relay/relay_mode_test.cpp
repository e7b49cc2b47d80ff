// The coordinator's decisions over diagnosis readings, provisioning records, relay and plan
// orders and the settings, with a stand-in account API, stand-in WireGuard tools and a clock
// the test moves; then the watchdog's streaks and grace time, and the service.
#include "relay/relay_mode.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "common/log.h"
#include "relay_fixture.h"
#include "upnp/upnp.h"
#include "wireguard/native.h"

namespace zelto {
namespace {

using json = nlohmann::json;
using relay_testing::FakeWg;
using relay_testing::native_settings;
using relay_testing::relay_record;
using testing::TempDir;

// Expected coordinator output, compared as whole `Lines` vectors, so any wording change in the
// coordinator must be copied here. UP carries the relay's "endpoint" and IN its "client_endpoint",
// both as `relay_record()` builds them by default.
const std::string UP = "Túnel al relay levantado (198.51.100.1:51820).";
const std::string ALREADY_UP = "Túnel al relay ya estaba levantado.";
const std::string IN = "Los clientes entran ahora por 198.51.100.1:40001.";
const std::string STOPPED = "Túnel al relay detenido.";
const std::string BACK_HOME = "Los clientes vuelven a conectar directamente a tu conexión.";
const std::string CGNAT_LINE = "Se activa el modo relay: el router no tiene IP pública propia (CGNAT).";
const std::string NO_API_LINE = "Este servicio no puede pedir el relay; hazlo desde la app.";
const std::string STILL_REACHABLE =
    "El router ya admite conexiones directas. El relay sigue activo: cambiar de modo obliga a los clientes a "
    "descargar otra vez su configuración.";

// Builds a reading with only the classification and the host flag set; every other
// `RouterDiagnosis` field keeps its default, so tests that read `notes` get only what the
// coordinator adds.
RouterDiagnosis reading(const std::string& classification, bool host_public = false) {
  RouterDiagnosis d;
  d.classification = classification;
  d.host_public_ip = host_public;
  return d;
}
// OPEN is also what the scripted diagnosis returns once a test gives no readings, so an unscripted
// `Bed` always sees a reachable network.
const RouterDiagnosis OPEN = reading(RouterDiagnosis::PUBLIC_IP_ON_ROUTER);
const RouterDiagnosis CGNAT = reading(RouterDiagnosis::ROUTER_WAN_PRIVATE_OR_CGNAT);
const RouterDiagnosis NO_UPNP = reading(RouterDiagnosis::NO_UPNP);

// Scripted account API: each call is counted or recorded first, then throws `std::runtime_error`
// with the configured message if one is set. `enabled_keys` therefore also counts failed
// `relay_enable` attempts, which the failure tables depend on.
class FakeApi : public RelayApi {
 public:
  json provisioning() override {
    ++provisioning_calls;
    if (provisioning_error) throw std::runtime_error(*provisioning_error);
    return provisioning_answer;
  }
  json relay_enable(const std::string& public_key) override {
    enabled_keys.push_back(public_key);
    if (enable_error) throw std::runtime_error(*enable_error);
    return enable_answer;
  }
  json relay_disable() override {
    ++disable_calls;
    if (disable_error) throw std::runtime_error(*disable_error);
    return json::object();
  }

  // The defaults make a successful `relay_enable` answer with exactly the record the orders carry.
  // An empty provisioning answer has no "mode", which the decision table treats as direct.
  json provisioning_answer = json::object();
  json enable_answer = relay_record();
  std::optional<std::string> provisioning_error, enable_error, disable_error;
  int provisioning_calls = 0, disable_calls = 0;
  std::vector<std::string> enabled_keys;
};

// One machine: stand-in tools, its data folder, a native backend without a server file (so no
// MTU lines), the fake API, scripted readings and a clock that only the test moves.
struct Bed {
  // `tweak` edits the YAML before the backend and coordinator are built, so both see the changed
  // settings. `dir` is declared before `settings`, so the folder exists when
  // `native_settings(dir)` runs. The hooks record each mode change and each retiring id, and
  // return `ports` as it is when the coordinator asks, so tests may set it after construction.
  explicit Bed(bool with_api = true, const std::function<void(YAML::Node&)>& tweak = {}) : settings(native_settings(dir)) {
    if (tweak) tweak(settings.data);
    backend = std::make_shared<wireguard::NativeBackend>(settings);
    coord = std::make_unique<RelayCoordinator>(
        settings, backend, with_api ? &api : nullptr,
        [this](const std::string& mode, const Lines& lines) { changes.emplace_back(mode, lines); },
        [this]() -> std::optional<ApplyResult> { return ports; },
        [this](const std::string& other) { replaced.push_back(other); });
    // The coordinator takes all its times from here; only the tests move `now` forward, so grace
    // periods and reading ages are exact.
    coord->set_clock([this] { return now; });
    // Pops only while more than one reading is left, so the last one repeats for ever. Example:
    // {NO_UPNP, OPEN} yields NO_UPNP, OPEN, OPEN, and so on. `diagnoses` counts every call,
    // including repeats.
    coord->set_diagnose([this](const Settings&) {
      ++diagnoses;
      RouterDiagnosis d = readings.empty() ? OPEN : readings.front();
      if (readings.size() > 1) readings.pop_front();
      return d;
    });
  }
  // An order that carries relay data switches without confirming the key, so `api.enabled_keys`
  // stays empty afterwards. The grace test counts on that. Clearing `changes` leaves only the
  // switches made after this setup.
  void relaying() {  // relay mode with the tunnel up, as after a relay order
    ASSERT_EQ(coord->handle_order({{"action", "reconfigure"}, {"relay", relay_record()}}), (Lines{UP, IN}));
    changes.clear();
  }

  // Declared first so the `wg` and `wg-quick` tools exist before the backend or coordinator can
  // run them.
  FakeWg wg;
  TempDir dir;
  Settings settings;
  std::shared_ptr<wireguard::NativeBackend> backend;
  FakeApi api;
  std::deque<RouterDiagnosis> readings;
  int diagnoses = 0;
  // Starts above zero so that subtracting grace or reuse windows from it never goes negative.
  double now = 1000;
  // Empty means no port information, which the decision table treats like a router that gave no
  // verdict.
  std::optional<ApplyResult> ports;
  std::vector<std::pair<std::string, Lines>> changes;
  std::vector<std::string> replaced;
  // Declared last, so it is destroyed before the members that its callbacks capture through
  // `this`.
  std::unique_ptr<RelayCoordinator> coord;
};

// ---- apply: the decision at setup ----

struct ApplyCase {
  // `mode` empty means the coordinator never settled on a mode. `diagnoses` and `relay_enables`
  // are the exact counts of readings taken and keys sent to the relay.
  const char* name;
  json provisioning;
  std::deque<RouterDiagnosis> readings;
  Lines lines;
  std::optional<std::string> mode;
  int diagnoses;
  int relay_enables;
  bool with_api = true;
  std::optional<ApplyResult> ports = std::nullopt;
};

// Each case starts from a fresh `Bed`, so counts and tunnel state never leak between rows.
TEST(RelayApply, DecisionTable) {
  const json relay = {{"mode", "relay"}, {"relay", relay_record()}};
  // `refused` has a router that answered but opened nothing, which forces relay. `opened` has one
  // mapping open despite an error, so the machine stays direct. `no_router` means UPnP gave no
  // verdict, so the reading alone decides.
  const ApplyResult refused{.router = true, .errors = {"718 ConflictInMappingEntry"}};
  const ApplyResult opened{.router = true, .opened = {"wireguard UDP/51820"}, .errors = {"una vez fallo"}};
  const ApplyResult no_router{.router = false, .errors = {"sin router"}};
  // Things worth noting in the rows below. A NO_UPNP reading is confirmed by a second reading,
  // while a second NAT is trusted at once. A plan with "relay": false skips the diagnosis
  // entirely, but a plan without the key still allows relay. A device_id padded with spaces still
  // matches "equipo-1" and does not retire this machine.
  const std::vector<ApplyCase> cases = {
      {"direct, reachable", {{"mode", "direct"}}, {OPEN}, {}, "direct", 1, 0},
      {"direct, carrier-grade NAT", {{"mode", "direct"}}, {CGNAT}, {CGNAT_LINE, UP, IN}, "relay", 1, 1},
      {"mode absent counts as direct", json::object(), {CGNAT}, {CGNAT_LINE, UP, IN}, "relay", 1, 1},
      {"second NAT trusted at once", {{"mode", "direct"}}, {reading(RouterDiagnosis::WAN_PUBLIC_BUT_DIFF)},
       {"Se activa el modo relay: hay otro NAT por encima del router (el operador).", UP, IN}, "relay", 1, 1},
      {"no UPnP twice", {{"mode", "direct"}}, {NO_UPNP, NO_UPNP},
       {"Se activa el modo relay: no se pudo abrir el puerto en el router (sin UPnP).", UP, IN}, "relay", 2, 1},
      {"no UPnP, then reachable", {{"mode", "direct"}}, {NO_UPNP, OPEN}, {}, "direct", 2, 0},
      {"public WAN but the router refuses the port", {{"mode", "direct"}}, {OPEN},
       {"Se activa el modo relay: el router no deja abrir el puerto por UPnP.", UP, IN}, "relay", 1, 1, true, refused},
      {"public WAN, one mapping opened", {{"mode", "direct"}}, {OPEN}, {}, "direct", 1, 0, true, opened},
      {"public WAN, no router answered", {{"mode", "direct"}}, {OPEN}, {}, "direct", 1, 0, true, no_router},
      {"public address on the host itself", {{"mode", "direct"}}, {reading(RouterDiagnosis::ROUTER_WAN_PRIVATE_OR_CGNAT, true)},
       {}, "direct", 1, 0},
      {"backend says relay: key confirmed, no diagnosis", relay, {CGNAT}, {UP, IN}, "relay", 0, 1},
      {"backend says relay, no API", relay, {CGNAT}, {UP, IN}, "relay", 0, 0, false},
      {"relay with an empty record is decided as direct", {{"mode", "relay"}, {"relay", json::object()}}, {OPEN}, {},
       "direct", 1, 0},
      {"plan without relay: quietly direct, no diagnosis", {{"mode", "direct"}, {"plan", {{"relay", false}}}}, {CGNAT},
       {}, "direct", 0, 0},
      {"plan with relay absent counts as included", {{"mode", "direct"}, {"plan", {{"name", "Pro"}}}}, {CGNAT},
       {CGNAT_LINE, UP, IN}, "relay", 1, 1},
      {"no API cannot ask for a relay", {{"mode", "direct"}}, {CGNAT}, {CGNAT_LINE, NO_API_LINE}, std::nullopt, 1, 0,
       false},
      {"this machine's own id", {{"mode", "direct"}, {"device_id", " equipo-1 "}}, {OPEN}, {}, "direct", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed(c.with_api);
    bed.readings = c.readings;
    bed.ports = c.ports;
    EXPECT_EQ(bed.coord->apply(c.provisioning), c.lines);
    EXPECT_EQ(bed.coord->mode(), c.mode);
    EXPECT_EQ(bed.diagnoses, c.diagnoses);
    EXPECT_EQ(bed.api.enabled_keys.size(), std::size_t(c.relay_enables));
    // Every key the relay learns must be the coordinator's own tunnel key, not a fresh one.
    for (const auto& key : bed.api.enabled_keys) EXPECT_EQ(key, bed.coord->tunnel().public_key());
    // The interface named "wg-relay" is up, and the client endpoint override is set, exactly when
    // the mode is "relay".
    EXPECT_EQ(bed.wg.is_up("wg-relay"), c.mode == "relay");
    EXPECT_EQ(bed.backend->client_overrides().endpoint.has_value(), c.mode == "relay");
    if (c.mode == "relay") {
      EXPECT_EQ(bed.coord->relay_info()->value("client_endpoint", ""), "198.51.100.1:40001");
    }
  }
}

// The per-machine switch is separate from the plan: `enabled()` is false while
// `plan_excludes_relay()` stays false. Even under carrier-grade NAT the coordinator takes no
// reading and stays direct.
TEST(RelayApply, SettingsCanSwitchRelayOffOnOneMachine) {
  Bed bed(true, [](YAML::Node& y) { y["relay"]["enabled"] = false; });
  bed.readings = {CGNAT};
  EXPECT_FALSE(bed.coord->enabled());
  EXPECT_FALSE(bed.coord->plan_excludes_relay());
  EXPECT_EQ(bed.coord->apply({{"mode", "direct"}}), Lines{});
  EXPECT_EQ(bed.diagnoses, 0);
  EXPECT_EQ(bed.coord->mode(), "direct");
}

// Leaving relay under the default plan tells clients they are back home and fires the change hook
// once. When the plan rules relay out, only the stop line appears and the stored relay record is
// dropped.
TEST(RelayApply, GoingDirectIsQuietOnlyWhenThePlanRulesRelayOut) {
  {
    Bed bed;
    bed.relaying();
    EXPECT_EQ(bed.coord->apply({{"mode", "direct"}}), (Lines{STOPPED, BACK_HOME}));
    EXPECT_EQ(bed.changes, (std::vector<std::pair<std::string, Lines>>{{"direct", {STOPPED, BACK_HOME}}}));
  }
  {
    Bed bed;
    bed.relaying();
    EXPECT_EQ(bed.coord->apply({{"mode", "direct"}, {"plan", {{"relay", false}, {"name", "Free"}}}}), (Lines{STOPPED}));
    EXPECT_TRUE(bed.coord->plan_excludes_relay());
    EXPECT_FALSE(bed.coord->relay_info());
  }
}

// A failed key confirmation is only logged. The tunnel comes up from the record in the
// provisioning, and `last_error` is cleared by the successful switch.
TEST(RelayApply, KeyConfirmationFailureStillBringsTheTunnelUpWithStoredData) {
  Bed bed;
  bed.api.enable_error = "503 relay lleno";
  log::Capture logs;
  EXPECT_EQ(bed.coord->apply({{"mode", "relay"}, {"relay", relay_record()}}), (Lines{UP, IN}));
  EXPECT_EQ(bed.coord->mode(), "relay");
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo confirmar en el relay la clave de este equipo: 503 relay lleno"));
  // A successful switch clears the error again.
  EXPECT_FALSE(bed.coord->last_error());

  // An answer without data: the stored record stands.
  Bed other;
  // An empty "endpoint" counts as an answer without data, so the record from the provisioning is
  // used.
  other.api.enable_answer = {{"endpoint", ""}};
  log::Capture more;
  EXPECT_EQ(other.coord->apply({{"mode", "relay"}, {"relay", relay_record()}}), (Lines{UP, IN}));
  EXPECT_TRUE(more.contains(log::Level::Warning, "el backend no devolvio los datos del relay; se usan los guardados"));

  // A newer answer wins: the relay may have moved this machine elsewhere.
  Bed moved;
  // The answer's client endpoint replaces the one from the provisioning, as the last line of the
  // result shows.
  moved.api.enable_answer = relay_record("198.51.100.9:40009");
  EXPECT_EQ(moved.coord->apply({{"mode", "relay"}, {"relay", relay_record()}}).back(),
            "Los clientes entran ahora por 198.51.100.9:40009.");
}

// The same relay record under a different "device_token" makes the coordinator generate a new
// tunnel key and send it in a second `relay_enable`.
TEST(RelayApply, KeyFromAnotherOwnerIsRemade) {
  Bed bed;
  bed.coord->apply({{"mode", "relay"}, {"relay", relay_record()}, {"device_token", "tok-1"}});
  const std::string first = bed.api.enabled_keys.at(0);
  log::Capture logs;
  bed.coord->apply({{"mode", "relay"}, {"relay", relay_record()}, {"device_token", "tok-2"}});
  EXPECT_TRUE(logs.contains(log::Level::Info, "clave del tunel rehecha: la anterior era de otro servidor"));
  ASSERT_EQ(bed.api.enabled_keys.size(), 2u);
  EXPECT_NE(bed.api.enabled_keys[1], first) << "the relay learns the new key";
}

// In every failure the mode stays empty rather than "direct", no change hook fires and the tunnel
// stays down. `last_error` holds the bare cause, without the user-facing prefix.
TEST(RelayApply, RelayRequestFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    json answer;
    Lines lines;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"request fails", "sin cupo", {}, {CGNAT_LINE, "No se pudo activar el modo relay: sin cupo"}, "sin cupo"},
      {"answer without endpoint", std::nullopt, {{"name", "x"}}, {CGNAT_LINE, "El backend no devolvió los datos del relay."},
       "el backend no devolvió los datos del relay"},
      {"answer that is no record", std::nullopt, "OK", {CGNAT_LINE, "El backend no devolvió los datos del relay."},
       "el backend no devolvió los datos del relay"},
      {"answer with hostile data", std::nullopt, [] { auto r = relay_record(); r["tunnel_ip"] = "10.0.0.1\nPostUp = x"; return r; }(),
       {CGNAT_LINE, "No se pudo levantar el túnel al relay: valor no valido de 'tunnel_ip' en los datos del relay"},
       "valor no valido de 'tunnel_ip' en los datos del relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.api.enable_error = c.error;
    bed.api.enable_answer = c.answer;
    bed.readings = {CGNAT};
    EXPECT_EQ(bed.coord->apply({{"mode", "direct"}}), c.lines);
    EXPECT_EQ(bed.coord->last_error(), c.last_error);
    EXPECT_FALSE(bed.coord->mode());
    EXPECT_TRUE(bed.changes.empty()) << "a failed switch tells nobody";
    EXPECT_FALSE(bed.wg.is_up("wg-relay"));
  }
}

// A device_id naming another machine retires this one before anything else. No reading is taken,
// no key is sent and no `wg-quick` runs. The mode becomes "direct" and the other id goes to the
// retire hook.
TEST(RelayApply, AnotherMachineServesTheAccount) {
  const std::string RETIRE =
      "Este equipo ya no es el que sirve tu servidor Zelto: ahora lo hace otro. Se deja de servir aquí.";
  {
    Bed bed;
    log::Capture logs;
    EXPECT_EQ(bed.coord->apply({{"device_id", "equipo-2"}, {"mode", "relay"}, {"relay", relay_record()}}), Lines{RETIRE});
    EXPECT_EQ(bed.replaced, std::vector<std::string>{"equipo-2"});
    EXPECT_EQ(bed.diagnoses, 0);
    EXPECT_TRUE(bed.api.enabled_keys.empty());
    EXPECT_EQ(bed.coord->mode(), "direct");
    EXPECT_TRUE(bed.wg.quick_calls().empty()) << "no tunnel to take down";
    EXPECT_TRUE(logs.contains(log::Level::Warning, "ya no es el servidor de la cuenta (ahora lo sirve equipo-2): se aparta"));
  }
  {
    Bed bed;
    bed.relaying();
    EXPECT_EQ(bed.coord->apply({{"device_id", "equipo-2"}}), (Lines{RETIRE, STOPPED}));
    EXPECT_FALSE(bed.wg.is_up("wg-relay"));
    EXPECT_FALSE(bed.backend->client_overrides().endpoint);
    EXPECT_FALSE(bed.coord->relay_info());
  }
  {
    // A numeric id is read as text; a missing id on either side never retires.
    EXPECT_EQ(RelayCoordinator::equipo_ajeno(Bed().settings, {{"device_id", 42}}), "42");
    EXPECT_FALSE(RelayCoordinator::equipo_ajeno(Bed().settings, {{"device_id", "  "}}));
    EXPECT_FALSE(RelayCoordinator::equipo_ajeno(Bed().settings, "no record"));
  }
}

// ---- orders from the backend ----

TEST(RelayOrders, RelayOrderTable) {
  // Every order is logged at Info. An order that carries relay data never calls `relay_enable`,
  // and "action" "direct" or "disable" wins over any data. A "reconfigure" order without data
  // reads the provisioning, which fails without an API and leaves the mode empty.
  struct Case {
    const char* name;
    json order;
    bool with_api;
    Lines lines;
    std::optional<std::string> mode;
  };
  const std::vector<Case> cases = {
      {"data without action: relay, no key confirmation", {{"relay", relay_record()}}, true, {UP, IN}, "relay"},
      {"action direct with data: direct", {{"action", "direct"}, {"relay", relay_record()}}, true, {}, "direct"},
      {"action disable: direct", {{"action", "disable"}}, false, {}, "direct"},
      {"reconfigure without data in the agent", {{"action", "reconfigure"}}, false,
       {"No se puede consultar el backend desde este servicio."}, std::nullopt},
      {"not a record counts as empty", "relay", false, {"No se puede consultar el backend desde este servicio."},
       std::nullopt},
      {"reconfigure with an API reads the provisioning", {{"action", "reconfigure"}, {"relay", json::object()}}, true,
       {UP, IN}, "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed(c.with_api);
    // Set for every case so that a "reconfigure" row with an API has relay data to read.
    bed.api.provisioning_answer = {{"mode", "relay"}, {"relay", relay_record()}};
    log::Capture logs;
    EXPECT_EQ(bed.coord->handle_order(c.order), c.lines);
    EXPECT_EQ(bed.coord->mode(), c.mode);
    EXPECT_TRUE(logs.contains(log::Level::Info, "orden de relay recibida: "));
    if (c.with_api && c.order.contains("relay") && !c.order["relay"].empty()) {
      EXPECT_TRUE(bed.api.enabled_keys.empty());
    }
    if (c.mode == std::nullopt) {
      EXPECT_EQ(bed.coord->last_error(), "sin sesión para consultar el backend");
    }
  }

  // `refresh()` turns a provisioning failure into a user-facing line and keeps the bare message in
  // `last_error`.
  Bed bed;
  bed.api.provisioning_error = "401 sesion caducada";
  EXPECT_EQ(bed.coord->refresh(), Lines{"No se pudo consultar el backend: 401 sesion caducada"});
  EXPECT_EQ(bed.coord->last_error(), "401 sesion caducada");
}

// Without an API, a new relay record while relaying rebuilds the tunnel at the new endpoint, and
// `status()` reports the new client endpoint. A "direct" order still fires the change hook.
TEST(RelayOrders, RelayOrderWhileRelayingMovesOrLeaves) {
  Bed bed(false);
  bed.relaying();
  json moved = relay_record("198.51.100.2:40002");
  moved["endpoint"] = "198.51.100.2:51820";
  EXPECT_EQ(bed.coord->handle_order({{"relay", moved}}),
            (Lines{"Túnel al relay levantado (198.51.100.2:51820).", "Los clientes entran ahora por 198.51.100.2:40002."}));
  EXPECT_EQ(bed.coord->status()["client_endpoint"], "198.51.100.2:40002");
  EXPECT_EQ(bed.coord->handle_order({{"action", "direct"}}), (Lines{STOPPED, BACK_HOME}));
  EXPECT_EQ(bed.changes.back(), (std::pair<std::string, Lines>{"direct", {STOPPED, BACK_HOME}}));
}

// A plan message that is not an object, or whose "plan" is not an object, is ignored and leaves
// `plan()` empty.
TEST(RelayOrders, PlanChanges) {
  Bed bed;
  EXPECT_EQ(bed.coord->handle_plan("nada"), Lines{});
  EXPECT_EQ(bed.coord->handle_plan({{"plan", "Pro"}}), Lines{});
  EXPECT_TRUE(bed.coord->plan().empty());

  // Downgrade: only remembered; the backend sends a relay order of its own.
  log::Capture logs;
  // This reading is scripted so the later upgrade has a blocked network to decide on. The
  // downgrade itself must take no reading.
  bed.readings = {CGNAT};
  EXPECT_EQ(bed.coord->handle_plan({{"plan", {{"name", "Free"}, {"relay", false}}}}), Lines{});
  EXPECT_TRUE(logs.contains(log::Level::Info, "plan actualizado: Free (relay=false)"));
  EXPECT_FALSE(bed.coord->enabled());
  EXPECT_EQ(bed.diagnoses, 0);
  // With relay ruled out, re-deciding under carrier-grade NAT only reports the dead end and
  // switches nothing.
  EXPECT_EQ(bed.coord->reevaluate(), Lines{"La red no admite conexiones entrantes y el plan no incluye relay."});

  // Upgrade while blocked: re-decided at once.
  EXPECT_EQ(bed.coord->handle_plan({{"plan", {{"name", "Pro"}, {"relay", true}}}}), (Lines{CGNAT_LINE, UP, IN}));
  // The upgrade re-decided at once: the plan now allows relay and the repeated CGNAT reading still
  // blocks.
  EXPECT_EQ(bed.coord->mode(), "relay");
  // Already allowed: nothing to re-decide.
  EXPECT_EQ(bed.coord->handle_plan({{"plan", {{"name", "Pro+"}}}}), Lines{});
}

// ---- re-deciding and reading the network ----

TEST(RelayReevaluate, Table) {
  {
    // A reachable network in direct mode changes nothing.
    Bed bed;
    bed.readings = {OPEN};
    EXPECT_EQ(bed.coord->reevaluate(), Lines{"La red admite conexiones directas; ya se servía así."});
  }
  {
    Bed bed;
    bed.readings = {CGNAT};
    EXPECT_EQ(bed.coord->reevaluate(), (Lines{CGNAT_LINE, UP, IN}));
  }
  {
    // Each +61 s moves the clock past the one-minute window in which a reading may be reused, so
    // each pass reads afresh. A tunnel found down is rebuilt from the stored record. A reachable
    // reading then releases the port at the relay with one `relay_disable`, and the machine goes
    // direct.
    Bed bed;
    bed.relaying();
    bed.readings = {CGNAT};
    EXPECT_EQ(bed.coord->reevaluate(), Lines{"La red sigue necesitando relay."});
    bed.wg.set_up("wg-relay", false);
    bed.now += 61;
    EXPECT_EQ(bed.coord->reevaluate(), (Lines{UP, IN})) << "down: switched to relay again with the stored data";
    bed.readings = {OPEN};
    bed.now += 61;
    EXPECT_EQ(bed.coord->reevaluate(), (Lines{"Puerto liberado en el relay.", STOPPED, BACK_HOME}));
    EXPECT_EQ(bed.api.disable_calls, 1);
    EXPECT_EQ(bed.coord->mode(), "direct");
  }
  {
    // Adopted from disk, down, no data: brought up from the file; no API cannot release.
    Bed bed(false);
    bed.coord->tunnel().write_conf(relay_record());
    ASSERT_EQ(bed.coord->adopt(), "relay");
    bed.readings = {NO_UPNP};
    EXPECT_EQ(bed.coord->reevaluate(), Lines{"Túnel al relay levantado de nuevo."});
    EXPECT_EQ(bed.diagnoses, 1) << "in relay mode one reading is enough";
    bed.readings = {OPEN};
    bed.now += 61;
    EXPECT_EQ(bed.coord->reevaluate(),
              Lines{"La red admite conexiones directas, pero este servicio no puede avisar al backend: hay que abrir la app."});
  }
  {
    // A failing `relay_disable` is reported first, but the machine still stops the tunnel and goes
    // direct.
    Bed bed;
    bed.relaying();
    bed.api.disable_error = "timeout";
    bed.readings = {OPEN};
    EXPECT_EQ(bed.coord->release_relay(), (Lines{"No se pudo avisar al backend: timeout", STOPPED, BACK_HOME}));
    EXPECT_EQ(bed.coord->last_error(), "timeout");
    EXPECT_EQ(bed.coord->mode(), "direct");
  }
}

// Trace: one reading at t=1000; the call at t=1059 with max_age 60 reuses it. A call without
// max_age at 1059 reads again, making 2, and at t=1120 the 60 s window has passed, making 3.
TEST(RelayNetwork, ReadingsAreReusedForAMinuteAndPortCorrected) {
  Bed bed;
  bed.readings = {OPEN};
  bed.coord->check_network(60);
  bed.now += 59;
  bed.coord->check_network(60);
  EXPECT_EQ(bed.diagnoses, 1);
  bed.coord->check_network();
  EXPECT_EQ(bed.diagnoses, 2) << "no reuse without max_age";
  bed.now += 61;
  bed.coord->check_network(60);
  EXPECT_EQ(bed.diagnoses, 3);

  // A router with a public WAN that answers UPnP but refuses the mapping is reclassified after the
  // reading. A note is added and the reclassified reading is what `last_diagnose()` keeps.
  bed.ports = ApplyResult{.router = true, .errors = {"718 ConflictInMappingEntry"}};
  log::Capture logs;
  RouterDiagnosis d = bed.coord->check_network();
  EXPECT_EQ(d.classification, "upnp_ok_but_port_refused");
  EXPECT_EQ(d.notes.back(),
            "El router tiene IP publica y responde al UPnP, pero no acepta abrir el puerto. Desde fuera no entra nadie: "
            "hace falta relay.");
  EXPECT_TRUE(logs.contains(log::Level::Info, "el router no abre el puerto por UPnP: 718 ConflictInMappingEntry"));
  EXPECT_EQ(bed.coord->last_diagnose()->classification, "upnp_ok_but_port_refused");
  EXPECT_TRUE(RelayCoordinator::needs_relay(d));
  EXPECT_FALSE(RelayCoordinator::needs_relay(std::nullopt));
  // With no reading, or a classification that has no reason of its own, the generic reason text is
  // used.
  EXPECT_EQ(RelayCoordinator::relay_reason(std::nullopt), "la red no admite conexiones entrantes");
  EXPECT_EQ(RelayCoordinator::relay_reason(reading("public_ip_on_host")), "la red no admite conexiones entrantes");
}

// This coordinator has no change hook, and its port-status function throws. The failure is logged
// as a warning and the diagnosis classification is returned unchanged.
TEST(RelayNetwork, AFailingPortServiceKeepsTheReading) {
  Bed bed;
  RelayCoordinator coord(bed.settings, bed.backend, &bed.api, {}, []() -> std::optional<ApplyResult> {
    throw std::runtime_error("servicio parado");
  });
  coord.set_diagnose([](const Settings&) { return OPEN; });
  log::Capture logs;
  EXPECT_EQ(coord.check_network().classification, "public_ip_on_router");
  EXPECT_TRUE(logs.contains(log::Level::Warning, "no se pudo leer el estado de los puertos: servicio parado"));
}

// ---- watchdog ----

TEST(RelayWatchdog, AdoptedTunnelGetsNoGraceAndIsBroughtBack) {
  // An adopted tunnel has no recorded start, so it gets no grace. Down counts as silent, and so
  // does up without a handshake. Without an API the watchdog only restores the tunnel and takes no
  // reading. A handshake 100 s old ends the silence.
  Bed bed(false);
  bed.coord->tunnel().write_conf(relay_record());
  EXPECT_EQ(bed.coord->adopt(), "relay");
  EXPECT_TRUE(bed.coord->_tunel_mudo()) << "down counts as silent";
  EXPECT_EQ(bed.coord->watchdog(), Lines{"Túnel al relay levantado de nuevo."});
  EXPECT_TRUE(bed.wg.is_up("wg-relay"));
  EXPECT_EQ(bed.diagnoses, 0) << "without an API no reading is taken";
  EXPECT_TRUE(bed.coord->_tunel_mudo()) << "up without a handshake and no recorded start";
  bed.wg.set_handshake("wg-relay", 100);
  EXPECT_FALSE(bed.coord->_tunel_mudo());
  EXPECT_EQ(bed.coord->watchdog(), Lines{});
}

// The grace clock starts at the relay order (t=1000). At t=1010 the silent tunnel is still in
// grace. At t=1031 it is past grace, so the key is sent to the relay again. The log names 30 s
// even though 31 s have passed.
TEST(RelayWatchdog, GraceForANewTunnelThenTheKeyIsRegisteredAgain) {
  Bed bed;
  bed.relaying();
  bed.readings = {CGNAT};
  bed.now += 10;
  EXPECT_FALSE(bed.coord->_tunel_mudo());
  EXPECT_EQ(bed.coord->watchdog(), Lines{});
  EXPECT_EQ(bed.api.enabled_keys.size(), 0u);

  bed.now += 21;
  log::Capture logs;
  EXPECT_EQ(bed.coord->watchdog(), (Lines{ALREADY_UP, IN}));
  EXPECT_TRUE(logs.contains(log::Level::Warning,
                            "el túnel al relay lleva 30 s sin saludo: puede que el relay no conozca esta clave. Se vuelve "
                            "a dar de alta."));
  EXPECT_EQ(bed.api.enabled_keys, std::vector<std::string>{bed.coord->tunnel().public_key()});
  EXPECT_EQ(bed.coord->mode(), "relay");
  // A re-registration keeps the mode, so the change hook must stay silent.
  EXPECT_TRUE(bed.changes.empty()) << "a repair is no switch";

  // A tunnel that went down is repaired at once, grace or not.
  bed.wg.set_up("wg-relay", false);
  // The order gives the tunnel a new start, putting it back in grace. Taking it down again shows
  // that a down tunnel is rebuilt regardless of grace.
  bed.coord->handle_order({{"relay", relay_record()}});
  bed.wg.set_up("wg-relay", false);
  EXPECT_EQ(bed.coord->watchdog(), (Lines{UP, IN}));
}

// The recent handshake keeps the tunnel healthy, so only the readings matter. OPEN, CGNAT, OPEN,
// OPEN gives streaks of 1, 0, 1 and 2, and the fourth pass acts. With auto_direct it releases the
// relay. Otherwise it only warns, again on every later pass.
TEST(RelayWatchdog, RelayModeStreakAndAutoDirect) {
  for (bool auto_direct : {false, true}) {
    SCOPED_TRACE(auto_direct ? "auto_direct" : "manual");
    Bed bed(true, [&](YAML::Node& y) { y["relay"]["auto_direct"] = auto_direct; });
    bed.relaying();
    bed.wg.set_handshake("wg-relay", 5);
    bed.readings = {OPEN, CGNAT, OPEN};
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.coord->direct_streak(), 1);
    EXPECT_EQ(bed.coord->watchdog(), Lines{}) << "a blocked reading starts the count again";
    EXPECT_EQ(bed.coord->direct_streak(), 0);
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    if (!auto_direct) {
      EXPECT_EQ(bed.coord->watchdog(), Lines{STILL_REACHABLE});
      EXPECT_EQ(bed.coord->watchdog(), Lines{STILL_REACHABLE}) << "again on every later pass";
      EXPECT_EQ(bed.coord->mode(), "relay");
      EXPECT_EQ(bed.api.disable_calls, 0);
    } else {
      EXPECT_EQ(bed.coord->watchdog(), (Lines{"Puerto liberado en el relay.", STOPPED, BACK_HOME}));
      EXPECT_EQ(bed.coord->mode(), "direct");
      EXPECT_EQ(bed.coord->direct_streak(), 0);
    }
    EXPECT_EQ(bed.diagnoses, auto_direct ? 4 : 5) << "every pass reads afresh";
  }
}

// Direct mode needs two blocked readings in a row. CGNAT, OPEN, CGNAT, CGNAT gives streaks of 1,
// 0, 1 and 2, then it switches and resets the streak. A `pedir_revision` request lets one blocked
// reading switch at once.
TEST(RelayWatchdog, DirectModeNeedsTwoBlockedReadingsUnlessAReviewWasAsked) {
  {
    Bed bed;
    bed.readings = {CGNAT, OPEN, CGNAT};
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.coord->blocked_streak(), 1);
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.coord->blocked_streak(), 0);
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.coord->watchdog(), (Lines{CGNAT_LINE, UP, IN}));
    EXPECT_EQ(bed.coord->blocked_streak(), 0);
    EXPECT_EQ(bed.coord->mode(), "relay");
  }
  {
    Bed bed;
    bed.readings = {CGNAT};
    log::Capture logs;
    bed.coord->pedir_revision("el router ha desaparecido");
    EXPECT_TRUE(logs.contains(log::Level::Info, "se pide revisar el modo de conexion: el router ha desaparecido"));
    EXPECT_EQ(bed.coord->watchdog(), (Lines{CGNAT_LINE, UP, IN}));
  }
  {
    // A review with a UPnP time-out is confirmed by a second reading first.
    Bed bed;
    // The NO_UPNP reading is confirmed within the same pass, hence two diagnoses. The reachable
    // second reading keeps direct, and the pass leaves the blocked streak at 1.
    bed.readings = {NO_UPNP, OPEN};
    bed.coord->pedir_revision();
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.diagnoses, 2);
    EXPECT_EQ(bed.coord->blocked_streak(), 1);
  }
}

// Direct mode reads nothing without an API or when relay is disabled in the settings. This holds
// even with a `pedir_revision` request pending.
TEST(RelayWatchdog, DirectModeWithoutApiOrPermissionTakesNoReading) {
  {
    Bed bed(false);
    bed.readings = {CGNAT};
    bed.coord->pedir_revision();
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.diagnoses, 0);
  }
  {
    Bed bed(true, [](YAML::Node& y) { y["relay"]["enabled"] = false; });
    bed.readings = {CGNAT};
    bed.coord->pedir_revision();
    EXPECT_EQ(bed.coord->watchdog(), Lines{});
    EXPECT_EQ(bed.diagnoses, 0);
  }
}

// ---- status, concurrency and the service ----

TEST(RelayStatus, RecordAndAConsistentCopyDuringADecision) {
  // Compared as text, so key order, nulls and every field of the fresh record must match exactly.
  Bed bed(false);
  auto s = bed.coord->status();
  EXPECT_EQ(s.dump(),
            R"({"online":false,"configured":false,"interface":"wg-relay","up":false,"mode":"direct","relay_name":null,"client_endpoint":null})");
  bed.relaying();
  s = bed.coord->status();
  EXPECT_EQ(s["mode"], "relay");
  EXPECT_EQ(s["relay_name"], "relay-mad-1");
  EXPECT_EQ(s["client_endpoint"], "198.51.100.1:40001");
  EXPECT_EQ(s["configured"], true);
  EXPECT_EQ(s["up"], true);

  // A decision held up inside the diagnosis does not hold up the status reader.
  Bed slow;
  // The diagnosis blocks inside `apply` until `release` is set, and `release` is set only after
  // the reader thread returns. A `status()` or `mode()` that waited for the decision would hang
  // this test. Midway they still report direct status and an empty mode.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  slow.coord->set_diagnose([&](const Settings&) {
    entered.set_value();
    release_future.wait();
    return CGNAT;
  });
  slow.coord->pedir_revision();
  auto decision = std::async(std::launch::async, [&] { return slow.coord->apply({{"mode", "direct"}}); });
  entered.get_future().wait();
  auto reader = std::async(std::launch::async, [&] { return std::make_pair(slow.coord->status(), slow.coord->mode()); });
  auto [status, mode] = reader.get();
  EXPECT_EQ(status["mode"], "direct");
  EXPECT_FALSE(mode);
  slow.coord->pedir_revision("desde otro hilo");
  release.set_value();
  EXPECT_EQ(decision.get(), (Lines{CGNAT_LINE, UP, IN}));
  EXPECT_EQ(slow.coord->status()["mode"], "relay");
}

// Built as the long-running agent builds it: no API, no change hook, and a port function that
// reports nothing. With no relay configuration on disk, `adopt()` gives "direct".
TEST(RelayService, AgentWiringWithoutApiAdoptsAndKeepsTheTunnelUp) {
  FakeWg wg;
  TempDir dir;
  Settings settings = native_settings(dir);
  auto backend = std::make_shared<wireguard::NativeBackend>(settings);
  // As the long-running agent builds it: no API, no change hook, a port-status function.
  RelayCoordinator coord(settings, backend, nullptr, {}, []() -> std::optional<ApplyResult> { return std::nullopt; });
  EXPECT_EQ(coord.adopt(), "direct");
  {
    // Setup enabled the relay in its own process; this one starts with none of its memory.
    Bed setup(true, [&](YAML::Node& y) { y["data_dir"] = (dir / "data").string(); });
    setup.readings = {CGNAT};
    ASSERT_EQ(setup.coord->apply({{"mode", "direct"}}), (Lines{CGNAT_LINE, UP, IN}));
  }
  EXPECT_FALSE(backend->client_overrides().endpoint);
  // Adoption alone sets the client overrides from disk, taking the endpoint and the 1340 client
  // MTU from the record.
  EXPECT_EQ(coord.adopt(), "relay");
  EXPECT_EQ(backend->client_overrides().endpoint, "198.51.100.1:40001") << "clients made here enter by the relay";
  EXPECT_EQ(backend->client_overrides().mtu, 1340);

  log::Capture logs;
  {
    // `start()` runs passes in the background, and the service logs each returned line with a
    // "[relay] " prefix. The tunnel adopted on disk is down under this machine's tools, so the
    // pass brings it up again.
    RelayService service(coord, 3600);
    EXPECT_EQ(service.interval(), 3600);
    service.start();
    ASSERT_TRUE(testing::wait_until([&] { return logs.contains(log::Level::Info, "[relay] Túnel al relay levantado de nuevo."); }, 30))
        << logs.text();
    service.stop();
    EXPECT_FALSE(service.running());
  }
  EXPECT_TRUE(wg.is_up("wg-relay"));
  // Without an interval argument the service uses 300.
  EXPECT_EQ(RelayService(coord).interval(), 300);

  // A failing pass is logged by the service loop and kept as its last error.
  wg.set_up("wg-relay", false);
  wg.refuse("wg-relay");
  RelayService failing(coord, 3600);
  failing.start();
  ASSERT_TRUE(testing::wait_until([&] { return failing.last_error().has_value(); }, 30));
  failing.stop();
  EXPECT_TRUE(logs.contains(log::Level::Error, "RelayService: "));
}

}  // namespace
}  // namespace zelto
