/*
 * Builds and prints the `zelto status` report. `reunir` fills one `Informe` from several sources:
 * the agent credentials, the agent and UPnP status files (used only while fresh), the two
 * WireGuard interfaces, the systemd units, network probes and the backend's client list.
 * `texto_informe` renders it for people and `json_informe` renders it for scripts. `cmd_status`
 * runs the steps in order (settings, access check, credentials, gather, print) and returns the
 * report's exit status. Values read from files only pass through `miembro`, `verdad` and `texto`,
 * which accept any JSON shape without throwing.
 */
#include "cli/status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/systemd.h"
#include "common/text.h"
#include "core/config.h"
#include "network/netinfo.h"
#include "network/netutil.h"
#include "setup/agent_files.h"
#include "wireguard/base.h"
#include "wireguard/tunnel.h"

namespace zelto::cli {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Function-local static, so it is built on first use. While it is empty, `ahora` falls back to the
// system clock.
std::function<double()>& clock_ref() {
  static std::function<double()> clock;
  return clock;
}

constexpr const char* RELAY_INTERFACE = "wg-relay";
// 1 << 20 is 1048576 bytes. `_leer_estado` checks the size before reading, so a larger file is
// treated like a missing one.
constexpr std::uintmax_t MAX_STATUS_FILE = 1 << 20;  // far above any real status file

// ---- hostile values, checked once here ----

bool verdad(const json& j) {
  // Booleans count as themselves and numbers count when they are nonzero. Strings, null, arrays
  // and objects are false, so the string "true" counts as false.
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) return j.get<long long>() != 0;
  if (j.is_number_float()) return j.get<double>() != 0;
  return false;
}

// On a non-object or a missing key this returns a static null that outlives the call. That lets
// callers chain lookups such as `miembro(miembro(agente, "upnp"), "classification")` without
// checking each level.
const json& miembro(const json& obj, const char* key) {
  static const json nada;
  if (!obj.is_object()) return nada;
  auto it = obj.find(key);
  return it == obj.end() ? nada : *it;
}

// A non-empty text member; numbers are not taken for text.
std::optional<std::string> texto(const json& j) {
  if (j.is_string() && !j.get_ref<const std::string&>().empty()) return j.get<std::string>();
  return std::nullopt;
}

std::string como_texto(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  // Non-strings are dumped compactly. The replace handler turns invalid UTF-8 into U+FFFD instead
  // of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only a non-empty scalar counts. Any yaml-cpp exception, for example from indexing a node that is
// not a map, gives nullopt.
std::optional<std::string> yaml_texto(const YAML::Node& creds, const char* key) {
  try {
    YAML::Node n = creds[key];
    if (!n || !n.IsScalar()) return std::nullopt;
    std::string s = n.as<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string host_name() {
  char name[256] = {};
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the result
  // stays NUL-terminated even when the name is truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

std::string machine_type() {
  struct utsname u {};
  if (::uname(&u) != 0) return "?";
  return u.machine;
}

// The address the kernel would use toward the probe target, only when that target is written
// as an address: no name lookup and no packet (a UDP connect sends nothing).
std::optional<std::string> ip_local_sin_red(const Settings& settings) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = settings.probe_port();
  // inet_pton accepts only a dotted IPv4 address, so a host written as a name returns nullopt here
  // and no lookup ever happens.
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, settings.probe_host().c_str(), &sa.sin_addr) != 1)
    return std::nullopt;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char buf[INET_ADDRSTRLEN] = {};
  // Connecting a UDP socket only chooses the route, and getsockname then reports the source
  // address the kernel picked. If any step fails, `out` stays empty, and the descriptor is closed
  // on every path after socket succeeds.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
    out = std::string(buf);
  ::close(fd);
  return out;
}

// ---- what the report shows ----

// One card value: "<antes><sep>" (when there is an antes), the coloured text, then `despues`.
struct Tarjeta {
  std::string estado;  // stable key for --json
  std::string antes;
  // Points at one of the colour constants from output.h, which have static storage, so the view
  // never dangles.
  std::string_view color;
  std::string texto;
  std::string despues;
};

// One systemd unit: `activa` says whether it is running now, `arranque` whether it starts with the
// system.
struct Unidad {
  std::string unit;
  bool activa = false;
  bool arranque = false;
};

struct Cliente {
  std::string nombre;
  std::string ip;
  // Kept as raw JSON so that `_hace` and `json_informe` can tell a number apart from a missing
  // value.
  json last_handshake;
  bool conectado = false;
};

struct Informe {
  std::string host;
  std::string maquina;
  bool vinculado = false;
  std::string email;
  std::string servidor;
  bool systemd = false;
  std::vector<Unidad> unidades;
  bool todas_arrancan = false;
  bool en_marcha = false;
  bool interfaz_arriba = false;
  bool relay_arriba = false;
  std::optional<bool> status_connected;  // none: no fresh snapshot
  std::optional<bool> commands_connected;
  Tarjeta zelto;
  std::string red_nombre;
  std::optional<double> red_mbps;
  std::string modo;  // "direct" or "relay"
  Tarjeta puerto;
  std::optional<std::string> ip_publica;
  std::optional<std::string> ip_local;
  std::vector<Cliente> clientes;
  int conectados = 0;
  // The exit status: OK, SIN_VINCULAR or PARADO.
  int estado = OK;
};

// An empty `agente` means there was no fresh snapshot. An active notify unit then reads as "just
// started" rather than "stopped". Otherwise the two flags decide the card: both true is connected,
// one true is partial (with which one), neither is disconnected.
Tarjeta tarjeta_zelto(const json& agente, bool notify_activo) {
  if (agente.empty()) {
    if (notify_activo) return {"no_data", "", GRIS, "sin datos todavia (el agente acaba de arrancar)", ""};
    return {"agent_stopped", "", ROJO, "sin conexion (el agente esta parado)", ""};
  }
  bool st = verdad(miembro(agente, "status_connected"));
  bool co = verdad(miembro(agente, "commands_connected"));
  if (st && co) return {"connected", "", VERDE, "conectado", " (estado y ordenes)"};
  if (st || co)
    return {"partial", "", AMBAR, "a medias",
            std::string(" (estado: ") + (st ? "si" : "no") + ", ordenes: " + (co ? "si" : "no") + ")"};
  return {"disconnected", "", ROJO, "sin conexion", ""};
}

void red(const json& agente, Informe& inf) {
  // Copied rather than referenced because it may be replaced below.
  json link = miembro(agente, "link");
  if (!link.is_object() || link.empty()) {
    try {
      // Without a link section in the snapshot, the live link info is taken instead. Any exception
      // while gathering or parsing it leaves an empty object, so the name ends up as "?".
      link = json::parse(to_json(link_info()).dump());
    } catch (const std::exception&) {
      link = json::object();
    }
  }
  // Prefers the label, then the interface name, then "?".
  inf.red_nombre = texto(miembro(link, "label")).value_or(texto(miembro(link, "interface")).value_or("?"));
  const json& speed = miembro(link, "speed_mbps");
  // Zero, NaN or infinite speeds are dropped, so the line then shows the name without Mbps.
  if (speed.is_number() && std::isfinite(speed.get<double>()) && speed.get<double>() != 0)
    inf.red_mbps = speed.get<double>();
}

// Whole values below 1e15 print without decimals (1000.0 gives "1000"). Other values use the
// stream default of six significant digits (2.5 gives "2.5").
std::string numero(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::ostringstream s;
  s << v;
  return s.str();
}

// Also sets `inf.modo`. It reads `inf.relay_arriba` and `inf.interfaz_arriba`, so `reunir` must
// set both before calling it.
Tarjeta tarjeta_puerto(const json& agente, const json& upnp, const std::optional<YAML::Node>& creds, Informe& inf) {
  const json& relay = miembro(agente, "relay");
  bool modo_relay = inf.relay_arriba || texto(miembro(relay, "mode")) == std::optional<std::string>("relay");
  inf.modo = modo_relay ? "relay" : "direct";
  if (modo_relay) {
    // The snapshot's endpoint comes first, then relay_endpoint from the credentials, then an empty
    // string.
    std::string endpoint = texto(miembro(relay, "client_endpoint"))
                               .value_or(creds ? yaml_texto(*creds, "relay_endpoint").value_or("") : "");
    std::string host = endpoint, port;
    // Splits at the last colon: "h:51821" gives host "h" and port "51821". Without a colon the
    // host is the whole endpoint, the port stays empty and the card says "puerto del relay".
    if (auto colon = endpoint.rfind(':'); colon != std::string::npos) {
      host = endpoint.substr(0, colon);
      port = endpoint.substr(colon + 1);
    }
    // The port is accepted only as 1 to 5 ASCII digits.
    bool port_ok = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    std::string puerto = port_ok ? "UDP " + port : "puerto del relay";
    // While the main interface is down, the relay port only counts as reserved.
    if (!inf.interfaz_arriba) return {"relay_reserved", puerto, GRIS, "reservado en el relay", ""};
    if (verdad(miembro(relay, "online")) || verdad(miembro(relay, "up")))
      return {"relay", puerto, VERDE, "a traves del relay de Zelto" + (host.empty() ? "" : " (" + host + ")"), ""};
    return {"relay_connecting", puerto, AMBAR, "conectando con el relay...", ""};
  }
  // 51820 stays unless vpn_port parses to 1..65535. For example "0" or "abc" both keep 51820.
  long long vpn_port = 51820;
  if (creds)
    if (auto p = yaml_texto(*creds, "vpn_port"))
      if (auto n = parse_int(*p); n && *n > 0 && *n <= 65535) vpn_port = *n;
  std::string puerto = "UDP " + std::to_string(vpn_port);
  // The agent's own classification wins over everything in the UPnP file.
  if (texto(miembro(miembro(agente, "upnp"), "classification")) == std::optional<std::string>("public_ip_on_host"))
    return {"public_ip_on_host", puerto, VERDE, "accesible (IP publica en este equipo)", ""};
  // The checks run in a fixed order: no UPnP data, no UPnP on the router, any port opened, any
  // error (only the first one, cut to 50 characters), and finally closed.
  if (upnp.empty()) return {"no_data", puerto, GRIS, "sin datos del servicio de puertos", ""};
  if (!verdad(miembro(upnp, "router"))) return {"no_upnp", puerto, ROJO, "sin UPnP en el router", ""};
  const json& opened = miembro(upnp, "opened");
  if (opened.is_array() && !opened.empty()) return {"open", puerto, VERDE, "abierto en el router", ""};
  const json& errors = miembro(upnp, "errors");
  if (errors.is_array() && !errors.empty())
    return {"error", puerto, AMBAR, "error: " + _primeros(como_texto(errors.front()), 50), ""};
  return {"closed", puerto, AMBAR, "cerrado en el router", ""};
}

// If the backend throws, the result is an empty list, which the report shows as having no clients
// yet.
std::vector<Cliente> clientes(const Settings& settings) {
  std::vector<Cliente> out;
  try {
    auto backend = wireguard::get_backend(settings);
    for (const auto& row : backend->connected_clients().rows)
      out.push_back({row.name, row.virtual_ip, json(row.last_handshake), row.connected});
  } catch (const std::exception&) {
    return {};
  }
  // Connected clients come first, then names in ascending order. The stable sort keeps the
  // backend's order for entries that compare equal.
  std::stable_sort(out.begin(), out.end(), [](const Cliente& a, const Cliente& b) {
    if (a.conectado != b.conectado) return a.conectado;
    return a.nombre < b.nombre;
  });
  return out;
}

Informe reunir(const Settings& settings, const std::optional<YAML::Node>& creds, bool quick) {
  Informe inf;
  inf.host = host_name();
  inf.maquina = machine_type();
  // An unlinked machine returns before any file, unit or network is read.
  if (!creds) {
    inf.estado = SIN_VINCULAR;
    return inf;
  }
  inf.vinculado = true;
  inf.email = yaml_texto(*creds, "email").value_or("?");
  inf.servidor = yaml_texto(*creds, "vpn_name").value_or("Zelto");

  // One timestamp serves both freshness checks.
  const double t = ahora();
  const json agente = _leer_estado(settings.data_dir() / "estado.json", FRESCO_AGENTE, t);
  const json upnp = _leer_estado(settings.upnp_conf().parent_path() / "upnp_estado.json", FRESCO_UPNP, t);
  inf.interfaz_arriba = wireguard::tunnel::is_up(settings.wg_interface());
  inf.relay_arriba = wireguard::tunnel::is_up(RELAY_INTERFACE);

  inf.systemd = _hay_systemd();
  bool todas_activas = false, notify_activo = false;
  // Every unit must be active and enabled for the overall flags to stay true. Without systemd both
  // flags stay false, so `en_marcha` is false and the status is PARADO even when the interface is
  // up.
  if (inf.systemd) {
    todas_activas = true;
    inf.todas_arrancan = true;
    const auto units = _unidades(settings);
    const auto states = _estados_unidades(units);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const std::string& unit = units[i];
      auto [activa, arranque] = states[i];
      inf.unidades.push_back({unit, activa, arranque});
      todas_activas = todas_activas && activa;
      inf.todas_arrancan = inf.todas_arrancan && arranque;
      // Remembered so that `tarjeta_zelto` can tell an agent that just started from one that is
      // stopped.
      if (unit == "zelto-notify") notify_activo = activa;
    }
  }
  inf.en_marcha = inf.interfaz_arriba && todas_activas;

  // Set only from a fresh snapshot. Otherwise they stay empty, and the JSON output shows them as
  // null.
  if (!agente.empty()) {
    inf.status_connected = verdad(miembro(agente, "status_connected"));
    inf.commands_connected = verdad(miembro(agente, "commands_connected"));
  }
  inf.zelto = tarjeta_zelto(agente, notify_activo);
  red(agente, inf);
  inf.puerto = tarjeta_puerto(agente, upnp, creds, inf);

  inf.ip_publica = texto(miembro(agente, "public_ip"));
  // In quick mode a missing public address stays empty instead of being queried over the network.
  if (!inf.ip_publica && !quick) inf.ip_publica = get_public_ip(settings, 4);
  inf.ip_local = texto(miembro(agente, "local_ip"));
  // Quick mode uses the route lookup, which sends no packet.
  if (!inf.ip_local) inf.ip_local = quick ? ip_local_sin_red(settings) : get_local_ip(settings);

  inf.clientes = clientes(settings);
  for (const auto& c : inf.clientes) inf.conectados += c.conectado ? 1 : 0;
  inf.estado = inf.en_marcha ? OK : PARADO;
  return inf;
}

// ---- the two ways of showing it ----

std::string valor(const Estilo& e, const Tarjeta& t) {
  std::string out;
  // The separator is added only when there is an `antes` part.
  if (!t.antes.empty()) out = _seguro(t.antes) + e.sep;
  return out + _color(e, t.color, _seguro(t.texto)) + _seguro(t.despues);
}

std::string texto_informe(const Informe& inf, const Estilo& e) {
  std::string out = _color(e, NEGRITA, "Zelto Server") + "  " +
                    _color(e, GRIS, _seguro(inf.host) + " (" + _seguro(inf.maquina) + ")") + "\n";
  auto linea = [&](std::string_view etiqueta, const std::string& v) { out += _linea(etiqueta, v) + "\n"; };
  // An unlinked report stops after the account line and the hint on how to link.
  if (!inf.vinculado) {
    linea("Cuenta", _color(e, ROJO, "sin vincular"));
    out += "\nVincula este equipo con:  sudo zelto setup -e " + std::string(EMAIL_EJEMPLO) + "\n";
    return out;
  }
  linea("Cuenta", _seguro(inf.email) + e.sep + "servidor \"" + _seguro(inf.servidor) + "\"");

  if (!inf.systemd) {
    linea("Servicios", _color(e, GRIS, "systemd no disponible"));
  } else {
    std::vector<std::string> partes;
    for (const auto& u : inf.unidades)
      partes.push_back(_nombre_unidad(u.unit) + " " + (u.activa ? _color(e, VERDE, "activo") : _color(e, ROJO, "parado")));
    partes.push_back(std::string("arranque con el sistema: ") + (inf.todas_arrancan ? "si" : "no"));
    linea("Servicios", join(partes, e.sep));
  }
  linea("Servidor", inf.en_marcha ? _color(e, VERDE, "en marcha") : _color(e, ROJO, "parado"));
  linea("Zelto", valor(e, inf.zelto));
  linea("Red", _seguro(inf.red_nombre) + (inf.red_mbps ? " " + numero(*inf.red_mbps) + " Mbps" : ""));
  linea("Puerto", valor(e, inf.puerto));
  linea("IP publica", _seguro(inf.ip_publica.value_or("-")) + e.sep + "local " + _seguro(inf.ip_local.value_or("-")));
  linea("Clientes", std::to_string(inf.conectados) + " de " + std::to_string(inf.clientes.size()) + " conectados");

  if (inf.clientes.empty()) {
    out += "      Aun no hay clientes: se crean desde Zelto o la app movil.\n";
  } else {
    // Names are escaped before they are measured, so the column width is that of the longest
    // escaped name, in code points.
    std::vector<std::string> nombres;
    std::size_t ancho = 0;
    for (const auto& c : inf.clientes) {
      nombres.push_back(_seguro(c.nombre.empty() ? "?" : c.nombre));
      ancho = std::max(ancho, _ancho(nombres.back()));
    }
    const double t = ahora();
    for (std::size_t i = 0; i < inf.clientes.size(); ++i) {
      const Cliente& c = inf.clientes[i];
      out += "      " + _rellenar(nombres[i], ancho) + "  " +
             (c.conectado ? _color(e, VERDE, "conectado   ") : _color(e, GRIS, "desconectado")) + "  " +
             _rellenar(_seguro(c.ip.empty() ? "-" : c.ip), 15) + " " + _hace(c.last_handshake, t) + "\n";
    }
  }
  if (!inf.en_marcha) out += "\nEl servidor no esta sirviendo. Arrancalo con:  sudo zelto start\n";
  return out;
}

ojson o_texto(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }
ojson o_bool(const std::optional<bool>& b) { return b ? ojson(*b) : ojson(nullptr); }

std::string json_informe(const Informe& inf) {
  // ordered_json keeps the keys in insertion order, so the output order is fixed.
  ojson j = ojson::object();
  j["host"] = inf.host;
  j["machine"] = inf.maquina;
  j["linked"] = inf.vinculado;
  if (inf.vinculado) {
    j["account"] = {{"email", inf.email}, {"server", inf.servidor}};
    j["systemd"] = inf.systemd;
    ojson units = ojson::array();
    for (const auto& u : inf.unidades)
      units.push_back({{"unit", u.unit}, {"name", _nombre_unidad(u.unit)}, {"active", u.activa}, {"enabled", u.arranque}});
    j["units"] = units;
    // Always false without systemd.
    j["start_with_system"] = inf.systemd && inf.todas_arrancan;
    j["server_running"] = inf.en_marcha;
    j["interface_up"] = inf.interfaz_arriba;
    j["link"] = {{"state", inf.zelto.estado},
                 {"text", inf.zelto.texto + inf.zelto.despues},
                 {"status_connected", o_bool(inf.status_connected)},
                 {"commands_connected", o_bool(inf.commands_connected)}};
    j["network"] = {{"name", inf.red_nombre}, {"speed_mbps", inf.red_mbps ? ojson(*inf.red_mbps) : ojson(nullptr)}};
    // An integral speed is written as an integer, so 1000.0 comes out as 1000.
    if (inf.red_mbps && *inf.red_mbps == std::floor(*inf.red_mbps))
      j["network"]["speed_mbps"] = static_cast<long long>(*inf.red_mbps);
    j["port"] = {{"mode", inf.modo}, {"port", inf.puerto.antes}, {"state", inf.puerto.estado}, {"text", inf.puerto.texto},
                 {"relay_up", inf.relay_arriba}};
    j["public_ip"] = o_texto(inf.ip_publica);
    j["local_ip"] = o_texto(inf.ip_local);
    ojson list = ojson::array();
    for (const auto& c : inf.clientes)
      list.push_back({{"name", c.nombre},
                      {"address", c.ip.empty() || c.ip == "-" ? ojson(nullptr) : ojson(c.ip)},
                      {"last_handshake", c.last_handshake.is_number() ? c.last_handshake.get<long long>() : 0},
                      {"connected", c.conectado}});
    j["clients"] = {{"connected", inf.conectados}, {"total", inf.clientes.size()}, {"list", list}};
  } else {
    // An unlinked report carries only host, machine, linked, account and exit_status.
    j["account"] = nullptr;
  }
  j["exit_status"] = inf.estado;
  // ASCII only: every control character (C1 ones too) and any other non-ASCII character comes out
  // as a \u escape, so no text from the files can drive a terminal; bytes that are not UTF-8 as U+FFFD.
  return j.dump(2, ' ', true, ojson::error_handler_t::replace) + "\n";
}

}  // namespace

double ahora() {
  // The test clock, when set, replaces the system clock.
  if (clock_ref()) return clock_ref()();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock_for_tests(std::function<double()> clock) { clock_ref() = std::move(clock); }

json _leer_estado(const fs::path& path, double margen, double t) {
  try {
    std::error_code ec;
    // The size is checked before opening, so a file that is too large or missing never gets read.
    auto size = fs::file_size(path, ec);
    if (ec || size > MAX_STATUS_FILE) return json::object();
    std::ifstream f(path, std::ios::binary);
    if (!f) return json::object();
    std::stringstream ss;
    ss << f.rdbuf();
    // With exceptions off, a parse error yields a discarded value, which is not an object and so
    // falls through to the empty object.
    json j = json::parse(ss.str(), nullptr, false);
    if (!j.is_object()) return json::object();
    const json& ts = miembro(j, "ts");
    double when = ts.is_number() ? ts.get<double>() : 0;
    // With ts 100, t 200 and margen 90, the age is 100, which is more than 90, so the file counts
    // as stale. A ts in the future gives a negative age and is accepted.
    if (!std::isfinite(when) || t - when > margen) return json::object();
    return j;
  } catch (const std::exception&) {
    return json::object();
  }
}

std::string _hace(const json& ts, double t) {
  if (!ts.is_number()) return "nunca";
  double when = ts.get<double>();
  if (!std::isfinite(when) || when <= 0) return "nunca";
  // The divisions truncate: 179 s gives "ahora", 3599 s gives "hace 59 min" and 7200 s gives "hace
  // 2 h". A time in the future gives a negative d and shows as "ahora".
  double d = t - when;
  if (d < 180) return "ahora";
  if (d < 3600) return "hace " + std::to_string(static_cast<long long>(d / 60)) + " min";
  if (d < 86400) return "hace " + std::to_string(static_cast<long long>(d / 3600)) + " h";
  return "hace " + std::to_string(static_cast<long long>(d / 86400)) + " dias";
}

int cmd_status(const StatusOptions& options) {
  std::optional<Settings> settings;
  try {
    settings = Settings::load(options.config);
  } catch (const std::exception& e) {
    // The error text is escaped because it may quote content from the config file.
    std::cerr << "ERROR: " << _seguro(e.what()) << std::endl;
    return 1;
  }
  const fs::path data = settings->data_dir();
  std::error_code ec;
  // Only a data directory that exists but cannot be read or entered stops the command. A missing
  // directory continues and reads as having no status files.
  if (fs::exists(data, ec) && ::access(data.c_str(), R_OK | X_OK) != 0) {
    std::cerr << "Hace falta root para leer el estado: sudo zelto status" << std::endl;
    return 1;
  }
  std::optional<YAML::Node> creds;
  try {
    // Any failure while loading the credentials is treated as an unlinked machine.
    creds = load_agent_credentials(*settings);
  } catch (...) {
    creds.reset();
  }
  Informe inf = reunir(*settings, creds, options.quick);
  std::string out = options.json ? json_informe(inf) : texto_informe(inf, estilo_de_salida());
  std::cout << out << std::flush;
  return inf.estado;
}

}  // namespace zelto::cli
