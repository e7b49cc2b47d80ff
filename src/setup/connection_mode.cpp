/*
 * Decides between a direct and a relay connection during setup, then opens the VPN port.
 * setup_connection_mode runs a RelayCoordinator over the provisioning record and takes its mode
 * and relay info. It records the relay endpoint through _recordar_relay, calls abrir_puerto, and
 * adds a closing line about the mode. Any exception from the coordinator becomes a line, so the
 * firewall step still runs afterwards.
 */
#include "setup/connection_mode.h"

#include "common/log.h"
#include "common/text.h"
#include "network/firewall.h"
#include "relay/relay_mode.h"
#include "setup/agent_files.h"
#include "setup/shown_text.h"

namespace zelto {

using nlohmann::json;

namespace {

constexpr int DEFAULT_VPN_PORT = 51820;

// The port may come as a JSON integer or as text, and is kept only in 1..65535. For example, " 443
// " trims and parses to 443, while 0, 70000 or "abc" give 51820.
int vpn_port_of(const json& provisioning) {
  auto it = provisioning.find("vpn_port");
  if (it == provisioning.end()) return DEFAULT_VPN_PORT;
  std::optional<long long> port;
  if (it->is_number_integer()) port = it->get<long long>();
  else if (it->is_string()) port = parse_int(trim(it->get<std::string>()));
  return port && *port > 0 && *port <= 65535 ? int(*port) : DEFAULT_VPN_PORT;
}

// Gives none for a missing record, a non-object, an absent or non-text member, or an empty text,
// so callers can chain value_or fallbacks.
std::optional<std::string> text_member(const std::optional<json>& record, const char* key) {
  if (!record || !record->is_object()) return std::nullopt;
  auto it = record->find(key);
  if (it == record->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string abrir_puerto(const Settings& settings, const json& provisioning) {
  // firewall.manage defaults to true, so only an explicit false leaves the firewall alone.
  if (!settings.get_bool({"firewall", "manage"}, true)) return "Cortafuegos: no se toca (firewall.manage = false).";
  return firewall::describe(firewall::allow(vpn_port_of(provisioning), "udp"));
}

std::vector<std::string> setup_connection_mode(const Settings& settings,
                                               std::shared_ptr<wireguard::WireGuardBackend> backend, RelayApi& api,
                                               const json& provisioning) {
  std::vector<std::string> lines;
  std::optional<std::string> mode;
  std::optional<json> relay;
  try {
    RelayCoordinator coordinator(settings, std::move(backend), &api);
    lines = coordinator.apply(provisioning);
    mode = coordinator.mode();
    relay = coordinator.relay_info();
  } catch (const std::exception& e) {
    // The coordinator reports its own failures as lines; anything that still escapes must not
    // stop setup before the firewall and the clients.
    log::error("no se pudo decidir el modo de conexion: {}", e.what());
    lines.push_back(std::string("No se pudo decidir el modo de conexion: ") + e.what());
  }
  // When no mode came back, for example because the coordinator threw, the machine is treated as
  // direct.
  bool in_relay = mode && *mode == "relay";
  // The endpoint goes into agent.yaml and is shown: only a "host:port" text of one line.
  std::optional<std::string> endpoint = in_relay ? text_member(relay, "client_endpoint") : std::nullopt;
  // Any control character or surrounding blank makes shown_text differ from the input, so such an
  // endpoint is dropped and _recordar_relay receives none.
  if (endpoint && shown_text(*endpoint) != *endpoint) endpoint.reset();
  _recordar_relay(settings, endpoint);
  lines.push_back(abrir_puerto(settings, provisioning));
  if (in_relay) {
    // Shows host, else endpoint, else "?".
    std::string host = text_member(relay, "host").value_or(text_member(relay, "endpoint").value_or("?"));
    lines.push_back("Modo relay activo a traves de " + shown_text(host) + ".");
  } else {
    lines.push_back("Tu conexion admite conexiones directas: no hace falta relay.");
  }
  return lines;
}

}  // namespace zelto
