/*
 * Manages the outbound WireGuard tunnel to the relay and the server changes it needs. A relay
 * record in JSON is checked member by member, then build_conf renders the tunnel file in the data
 * folder and enable restarts the tunnel only when that file changed or the interface is down. For
 * the double encapsulation, set_server_mtu rewrites the server file's MTU line through
 * edit_server_mtu under a lock, marking it so that disable can restore the earlier value, and
 * rolls back when the server fails to restart. ensure_key_for ties the tunnel key to a digest of
 * the owner token.
 */
#include "relay/relay.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>


#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "common/log.h"
#include "common/text.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"
#include "wireguard/native.h"
#include "wireguard/tunnel.h"

namespace zelto {

using json = nlohmann::json;
namespace tunnel = wireguard::tunnel;

namespace {

// Interface MTUs that make sense on a real link; anything else in a record is an error.
constexpr long long MIN_MTU = 576;
constexpr long long MAX_MTU = 9000;

// Both raise RelayTunnelError with a message that names only the member.
[[noreturn]] void missing(const std::string& member) {
  throw RelayTunnelError(fmt::format("falta '{}' en los datos del relay", member));
}
[[noreturn]] void malformed(const std::string& member) {
  // The value itself is not repeated: it came from outside and may hold anything.
  throw RelayTunnelError(fmt::format("valor no valido de '{}' en los datos del relay", member));
}

// A non-object record, an absent member, null and an empty string all count as absent, so optional
// members can be blanked out.
const json* member_of(const json& info, const std::string& name) {
  if (!info.is_object()) return nullptr;
  auto it = info.find(name);
  if (it == info.end() || it->is_null()) return nullptr;
  if (it->is_string() && it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

// A member that is present but not a string is malformed, not missing.
const std::string& text_member(const json& value, const std::string& name) {
  if (!value.is_string()) malformed(name);
  return value.get_ref<const std::string&>();
}

bool is_ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Limits a host name to at most 253 characters of dot-separated labels, each 1 to 63 ASCII
// letters, digits or hyphens with no hyphen at either end.
bool is_hostname(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  for (const auto& label : split(s, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// "host:port", "a.b.c.d:port" or "[v6]:port", as WireGuard's Endpoint takes it.
bool is_endpoint(const std::string& s) {
  // The last colon splits off the port, so "[<v6>]:51820" keeps its inner colons in the host part;
  // an unbracketed IPv6 address fails because its host part is neither IPv4 nor a host name.
  auto colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  // At most five digits, then 1..65535: "0" and "70000" both fail.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  long long p = parse_int(port).value_or(0);
  if (p < 1 || p > 65535) return false;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']' && is_ipv6(host.substr(1, host.size() - 2));
  return is_ipv4(host) || is_hostname(host);
}

bool is_key(const std::string& s) {
  // 44 base64 characters that decode to exactly 32 bytes, the size of a WireGuard key.
  if (s.size() != 44) return false;
  auto raw = base64_decode(s);
  return raw && raw->size() == 32;
}

bool is_cidr(const std::string& s) {
  auto slash = s.find('/');
  std::string address = s.substr(0, slash);
  bool v4 = is_ipv4(address);
  if (!v4 && !is_ipv6(address)) return false;
  // A bare address without a prefix is accepted as it stands.
  if (slash == std::string::npos) return true;
  std::string prefix = s.substr(slash + 1);
  // The prefix is 1 to 3 digits and at most 32 for IPv4 or 128 for IPv6, so "/33" on an IPv4
  // address fails.
  if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos) return false;
  return *parse_int(prefix) <= (v4 ? 32 : 128);
}

bool is_cidr_list(const std::string& s) {
  auto items = split(s, ',');
  // Items are trimmed, so a space after a comma passes; one bad item rejects the whole list.
  for (const auto& item : items)
    if (!is_cidr(trim(item))) return false;
  return !items.empty();
}

// A whole number given as a JSON number or as digits; none when absent or empty.
std::optional<int> mtu_member(const json& info, const std::string& name) {
  const json* v = member_of(info, name);
  if (!v) return std::nullopt;
  std::optional<long long> n;
  // Integers pass as they are and floats only when whole, so 1420.0 counts as 1420 and 1420.5 is
  // malformed; strings must be at most six digits after trimming.
  if (v->is_number_integer()) {
    n = v->get<long long>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) n = static_cast<long long>(d);
  } else if (v->is_string()) {
    const std::string t = trim(v->get_ref<const std::string&>());
    if (!t.empty() && t.size() <= 6 && t.find_first_not_of("0123456789") == std::string::npos) n = parse_int(t);
  }
  // A present member of any other type, such as a boolean, ends here as malformed, as does any
  // number outside 576..9000.
  if (!n || *n < MIN_MTU || *n > MAX_MTU) malformed(name);
  return static_cast<int>(*n);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 fills 32 bytes, giving 64 hex characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw RelayTunnelError("no se pudo calcular el resumen SHA-256");
  return hex_encode(std::string(reinterpret_cast<char*>(digest), len));
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace

// ---- the server file's MTU line ----

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view line, std::size_t i) {
  while (i < line.size() && blank(line[i])) ++i;
  return i;
}

// Where the value starts in "<blanks>KEY<blanks>=<blanks>..."; none when the line is no such line.
std::optional<std::size_t> after_key(std::string_view line, std::string_view key) {
  // For "  MTU = 1420" the result is the index of '1'; "MTUX = 1" fails because 'X' is not '='.
  std::size_t i = skip_blanks(line, 0);
  if (line.substr(i, key.size()) != key) return std::nullopt;
  i = skip_blanks(line, i + key.size());
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  return skip_blanks(line, i + 1);
}

// The digits at `i`, moving `i` past them; empty when there are none.
std::string digits_at(std::string_view line, std::size_t& i) {
  std::size_t from = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return std::string(line.substr(from, i - from));
}

// Read by hand rather than with std::regex: the library's matcher recurses once per
// character and a long hand-written line would overflow the stack.
struct MtuLine {
  std::string value;                   // the number after "MTU ="
  bool marked = false;                 // "# zelto-relay [(antes: <n>)]" and nothing else after it
  std::optional<std::string> earlier;  // the number in "(antes: <n>)"
};

std::optional<MtuLine> read_mtu_line(std::string_view line) {
  // "MTU = 1380  # <MTU_MARK> (antes: 1420)" gives value 1380, marked, earlier 1420; any other
  // text after the number still returns the value, only unmarked, so the line is treated as
  // someone else's.
  auto at = after_key(line, "MTU");
  if (!at) return std::nullopt;
  std::size_t i = *at;
  MtuLine out;
  out.value = digits_at(line, i);
  if (out.value.empty()) return std::nullopt;
  i = skip_blanks(line, i);
  if (i >= line.size() || line[i] != '#') return out;
  i = skip_blanks(line, i + 1);
  const std::string_view mark = RelayTunnel::MTU_MARK;
  if (line.substr(i, mark.size()) != mark) return out;
  i = skip_blanks(line, i + mark.size());
  std::optional<std::string> earlier;
  if (i < line.size() && line[i] == '(') {
    i = skip_blanks(line, i + 1);
    if (line.substr(i, 6) != "antes:") return out;
    i = skip_blanks(line, i + 6);
    std::string n = digits_at(line, i);
    i = skip_blanks(line, i);
    if (n.empty() || i >= line.size() || line[i] != ')') return out;
    earlier = n;
    i = skip_blanks(line, i + 1);
  }
  // Only blanks may follow the mark or its parenthesis for the line to count as marked.
  if (i != line.size()) return out;
  out.marked = true;
  out.earlier = earlier;
  return out;
}

bool is_interface_header(std::string_view line) {
  // 11 is the length of "[Interface]"; trailing blanks are allowed, other text is not.
  return line.substr(0, 11) == "[Interface]" && skip_blanks(line, 11) == line.size();
}

}  // namespace

std::optional<std::string> edit_server_mtu(const std::string& text, std::optional<int> mtu) {
  struct Found {
    std::size_t start = 0, end = 0;  // the line, without its line end
    std::string value;               // group 1
    std::optional<std::string> earlier;
  };
  // Only the first marked MTU line, the first other MTU line and the first ListenPort line are
  // remembered; later ones stay as they are.
  std::optional<Found> mark, other, port;
  std::optional<std::size_t> after_header;  // where a line goes right after the header
  // The `start == 0` clause lets an empty text be scanned once; it finds no header, so nothing is
  // changed.
  for (std::size_t start = 0; start < text.size() || start == 0;) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (auto m = read_mtu_line(line)) {
      if (!mark && m->marked) mark = Found{start, end, m->value, m->earlier};
      else if (!other) other = Found{start, end, m->value, std::nullopt};
    }
    if (!port && after_key(line, "ListenPort")) port = Found{start, end, "", std::nullopt};
    // The header counts only with its line end, as in the file's own grammar.
    if (!after_header && nl != std::string::npos && is_interface_header(line)) after_header = nl + 1;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  std::string out = text;
  // Removal touches only the marked line: it writes back "MTU = <earlier>" when one was recorded,
  // else deletes the line with the line breaks after it; without a mark there is nothing to undo.
  if (!mtu) {
    if (!mark) return std::nullopt;
    if (mark->earlier) return out.replace(mark->start, mark->end - mark->start, "MTU = " + *mark->earlier);
    std::size_t stop = mark->end;
    while (stop < out.size() && (out[stop] == '\n' || out[stop] == '\r')) ++stop;
    return out.erase(mark->start, stop - mark->start);
  }

  // Already at the wanted value: no change, so the caller neither rewrites nor restarts.
  if (mark && parse_int(mark->value) == *mtu) return std::nullopt;
  // A marked line keeps its recorded earlier value; otherwise an unmarked line's value becomes it.
  // "MTU = 1420" set to 1380 becomes "MTU = 1380  # <mark> (antes: 1420)", and removal later
  // writes "MTU = 1420" back.
  std::optional<std::string> earlier = mark ? mark->earlier : other ? std::optional(other->value) : std::nullopt;
  std::string line = fmt::format("MTU = {}  # {}", *mtu, RelayTunnel::MTU_MARK);
  if (earlier) line += fmt::format(" (antes: {})", *earlier);
  if (const auto& target = mark ? mark : other) return out.replace(target->start, target->end - target->start, line);
  // With no MTU line the new one goes right after ListenPort, else right after the [Interface]
  // header.
  if (port) return out.insert(port->end, "\n" + line);
  if (after_header) return out.insert(*after_header, line + "\n");
  // No [Interface] section: this is no server file to change.
  return std::nullopt;
}

// ---- RelayTunnel ----

RelayTunnel::RelayTunnel(Settings settings, std::shared_ptr<wireguard::WireGuardBackend> backend)
    : settings_(std::move(settings)), backend_(std::move(backend)) {}

// All four files live in the data folder; the tunnel file is named after the interface.
fs::path RelayTunnel::key_path() const { return settings_.data_dir() / KEY_FILE; }
fs::path RelayTunnel::owner_path() const { return settings_.data_dir() / OWNER_FILE; }
fs::path RelayTunnel::conf_path() const { return settings_.data_dir() / (interface_ + ".conf"); }
fs::path RelayTunnel::clients_path() const { return settings_.data_dir() / CLIENTS_FILE; }

// The first 32 hex characters (128 bits) of the token's SHA-256 digest; the token itself is never
// written down.
std::string RelayTunnel::owner_mark(const std::string& owner_token) { return sha256_hex(owner_token).substr(0, 32); }

// Reuses the stored key; a missing or blank file makes a new key, written atomically with secret
// permissions, so the first call may create files.
std::string RelayTunnel::private_key() const {
  const fs::path path = key_path();
  if (fs::exists(path)) {
    std::string key = trim(read_file(path));
    if (!key.empty()) {
      // The file may have been edited by hand; its content goes into wg-relay.conf.
      if (!is_key(key)) throw RelayTunnelError("La clave del tunel en " + path.string() + " no es una clave WireGuard.");
      return key;
    }
  }
  std::string key = wireguard::genkey();
  fs::create_directories(path.parent_path());
  write_file_atomic(path, key + "\n", kSecretMode);
  log::info("clave del túnel al relay generada en {}", path.string());
  return key;
}

// Derived from the private key on each call, so it too can create the key.
std::string RelayTunnel::public_key() const { return wireguard::pubkey(private_key()); }

bool RelayTunnel::ensure_key_for(const std::string& owner_token) const {
  // Without a token nothing is checked or written.
  if (owner_token.empty()) return false;
  const std::string mark = owner_mark(owner_token);
  std::optional<std::string> stored;
  try {
    if (fs::exists(owner_path())) stored = trim(read_file(owner_path()));
  } catch (const std::exception& e) {
    log::warning("no se pudo leer el dueño de la clave: {}", error_text(e));
    stored.reset();
  }
  // An empty or unreadable owner file counts as no recorded owner.
  if (stored && stored->empty()) stored.reset();

  bool thrown_away = false;
  // A key recorded under another owner, or under none, is dropped with the tunnel and clients
  // files after the tunnel goes down; the next private_key call makes a fresh key, and removal
  // errors are only logged.
  if (stored != mark && fs::exists(key_path())) {
    // Only the stored mark is named, never the token; the mark is a digest and says nothing.
    log::warning("la clave del tunel no consta como de este servidor (dueño apuntado: {}): se genera una nueva",
                 stored ? *stored : "ninguno");
    try {
      tunnel::down(interface_, conf_path());
    } catch (const std::exception& e) {
      log::warning("no se pudo bajar el tunel anterior: {}", error_text(e));
    }
    try {
      fs::remove(key_path());
      fs::remove(conf_path());
      fs::remove(clients_path());
    } catch (const std::exception& e) {
      log::warning("no se pudo borrar la clave anterior: {}", error_text(e));
    }
    thrown_away = true;
  }
  // The mark is recorded whether or not a key existed, so a first run without a key returns false
  // and later runs with the same token keep the key.
  if (stored != mark) {
    try {
      fs::create_directories(owner_path().parent_path());
      write_file_atomic(owner_path(), mark + "\n", kSecretMode);
    } catch (const std::exception& e) {
      log::warning("no se pudo apuntar el dueño de la clave: {}", error_text(e));
    }
  }
  return thrown_away;
}

std::string RelayTunnel::build_conf(const json& info) const {
  std::vector<std::string> required;
  // Each required member must be present, non-empty and a string before any format check.
  for (const char* name : {"endpoint", "public_key", "tunnel_ip"}) {
    const json* v = member_of(info, name);
    if (!v) missing(name);
    required.push_back(text_member(*v, name));
  }
  // The references stay valid because `required` is not changed after the loop.
  const std::string &endpoint = required[0], &relay_key = required[1], &tunnel_ip = required[2];
  if (!is_endpoint(endpoint)) malformed("endpoint");
  if (!is_key(relay_key)) malformed("public_key");
  if (!is_ipv4(tunnel_ip)) malformed("tunnel_ip");
  // tunnel_mtu and tunnel_network are optional and fall back to the class defaults.
  int tunnel_mtu = mtu_member(info, "tunnel_mtu").value_or(DEFAULT_TUNNEL_MTU);
  std::string network = DEFAULT_TUNNEL_NETWORK;
  if (const json* v = member_of(info, "tunnel_network")) {
    network = text_member(*v, "tunnel_network");
    if (!is_cidr_list(network)) malformed("tunnel_network");
  }

  // The private_key() call below may generate and store the key when none exists.
  return "# Túnel saliente al relay de Zelto. Lo gestiona el agente:\n"
         "# no lo edites a mano, se reescribe al reconectar.\n"
         "[Interface]\n"
         "PrivateKey = " + private_key() + "\n"
         "Address = " + tunnel_ip + "/32\n"
         "MTU = " + std::to_string(tunnel_mtu) + "\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " + relay_key + "\n"
         "Endpoint = " + endpoint + "\n"
         "AllowedIPs = " + network + "\n"
         "PersistentKeepalive = 25\n";
}

fs::path RelayTunnel::write_conf(const json& info) const {
  const fs::path path = conf_path();
  fs::create_directories(path.parent_path());
  const std::string text = build_conf(info);
  // Rewrites only on a change, so an identical record leaves the file untouched.
  if (!fs::exists(path) || read_file(path) != text) write_file_atomic(path, text, kSecretMode);
  return path;
}

// An absent client_mtu gives DEFAULT_CLIENT_MTU; a present one must lie in 576..9000.
int RelayTunnel::client_mtu_of(const json& info) { return mtu_member(info, "client_mtu").value_or(DEFAULT_CLIENT_MTU); }

std::optional<std::string> RelayTunnel::client_endpoint_of(const json& info) {
  const json* v = member_of(info, "client_endpoint");
  if (!v) return std::nullopt;
  const std::string& endpoint = text_member(*v, "client_endpoint");
  if (!is_endpoint(endpoint)) malformed("client_endpoint");
  return endpoint;
}

Lines RelayTunnel::enable(const json& info) const {
  // Every member is checked before the first file or interface is touched.
  const int client_mtu = client_mtu_of(info);
  const std::optional<std::string> client_endpoint = client_endpoint_of(info);
  const fs::path path = conf_path();
  // The old content decides below whether a restart is needed.
  const std::string before = fs::exists(path) ? read_file(path) : "";
  write_conf(info);

  Lines lines;
  // Restarts when the file changed or the interface is down; a running tunnel with the same file
  // is left alone. By now info["endpoint"] is known to be a valid string.
  if (read_file(path) != before || !tunnel::is_up(interface_)) {
    tunnel::restart(path, interface_);
    lines.push_back(fmt::format("Túnel al relay levantado ({}).", info["endpoint"].get<std::string>()));
  } else {
    lines.push_back("Túnel al relay ya estaba levantado.");
  }
  // set_server_mtu returns false when nothing changed: no backend, no server file, or the MTU
  // already set.
  if (set_server_mtu(client_mtu))
    lines.push_back(fmt::format("MTU del servidor ajustado a {} para el doble encapsulado.", client_mtu));
  set_client_defaults(client_endpoint, client_mtu);
  json clients = {{"client_endpoint", client_endpoint ? json(*client_endpoint) : json(nullptr)}, {"client_mtu", client_mtu}};
  // The clients file keeps what was pushed to the backend so that restore_client_defaults can push
  // it again; it is rewritten only on change.
  if (!fs::exists(clients_path()) || read_file(clients_path()) != clients.dump() + "\n")
    write_file_atomic(clients_path(), clients.dump() + "\n", kSecretMode);
  // Without a client endpoint the backend gave nowhere to name; a line saying "None" helps nobody.
  if (client_endpoint) lines.push_back(fmt::format("Los clientes entran ahora por {}.", *client_endpoint));
  return lines;
}

// Stops only the interface; the files stay, so ensure_up can bring it back.
Lines RelayTunnel::pausar() const {
  if (!tunnel::is_up(interface_)) return {};
  tunnel::down(interface_, conf_path());
  return {"Túnel al relay detenido mientras el servidor está parado."};
}

// Unlike pausar, also undoes the server MTU change, clears the backend overrides and deletes the
// tunnel and clients files; the key and owner files stay.
Lines RelayTunnel::disable() const {
  Lines lines;
  if (tunnel::is_up(interface_)) {
    tunnel::down(interface_, conf_path());
    lines.push_back("Túnel al relay detenido.");
  }
  if (set_server_mtu(std::nullopt)) lines.push_back("MTU del servidor restaurado.");
  set_client_defaults(std::nullopt, std::nullopt);
  fs::remove(conf_path());
  fs::remove(clients_path());
  return lines;
}

bool RelayTunnel::restore_client_defaults() const {
  // Needs both files: a clients file without a tunnel file belongs to no active relay.
  if (!fs::exists(conf_path()) || !fs::exists(clients_path())) return false;
  try {
    // A file a person may edit: read with the same checks as the backend's record.
    json clients = json::parse(read_file(clients_path()));
    set_client_defaults(client_endpoint_of(clients), client_mtu_of(clients));
    return true;
  } catch (const std::exception& e) {
    // Parse and check errors end as a logged false, and the overrides stay as they were.
    log::warning("no se pudo leer {}: {}", clients_path().string(), e.what());
    return false;
  }
}

bool RelayTunnel::ensure_up() const {
  // Returns true only when it brought a configured, stopped tunnel up.
  if (!fs::exists(conf_path()) || tunnel::is_up(interface_)) return false;
  tunnel::up(conf_path(), interface_);
  return true;
}

void RelayTunnel::set_client_defaults(const std::optional<std::string>& endpoint, std::optional<int> mtu) const {
  if (!backend_) return;
  wireguard::WireGuardBackend::ClientOverrides overrides;
  // An empty endpoint or a zero MTU stays unset, so calling with none for both clears every
  // override.
  if (endpoint && !endpoint->empty()) overrides.endpoint = endpoint;
  if (mtu && *mtu != 0) overrides.mtu = mtu;
  backend_->set_client_overrides(std::move(overrides));
}

nlohmann::ordered_json RelayTunnel::status() const {
  // The handshake JSON for the interface, plus whether the tunnel file exists and whether the
  // interface is up.
  nlohmann::ordered_json j = tunnel::to_json(tunnel::handshake(interface_));
  j["configured"] = fs::exists(conf_path());
  j["interface"] = interface_;
  j["up"] = tunnel::is_up(interface_);
  return j;
}

bool RelayTunnel::set_server_mtu(std::optional<int> mtu) const {
  if (!backend_) return false;
  const std::optional<fs::path> conf = backend_->server_conf();
  // No backend, no server file path or a missing file means nothing to change, so false.
  if (!conf || !fs::exists(*conf)) return false;

  // The same lock as every other change of the server file, across threads and processes,
  // held through the restart so that a roll-back cannot undo someone else's change.
  std::optional<wireguard::NativeBackend::FilesLock> native_lock;
  std::optional<FileLock> file_lock;
  // A NativeBackend supplies its own lock; other backends share a "<conf>.lock" file next to the
  // server file.
  if (const auto* native = dynamic_cast<const wireguard::NativeBackend*>(backend_.get()))
    native_lock.emplace(*native);
  else
    file_lock.emplace(fs::path(conf->string() + ".lock"));

  const std::string original = read_file(*conf);
  // The editor works on "\n" line ends; a file that had any "\r\n" is written back with "\r\n"
  // throughout.
  const bool crlf = original.find("\r\n") != std::string::npos;
  std::optional<std::string> edited = edit_server_mtu(replace_all(original, "\r\n", "\n"), mtu);
  if (!edited) return false;
  if (crlf) *edited = replace_all(*edited, "\n", "\r\n");

  fs::path tmp = *conf;
  // "wg0.conf" gives "wg0.conf.tmp" as the temporary file of the atomic write.
  tmp.replace_extension(".conf.tmp");
  write_file_atomic(*conf, *edited, kSecretMode, tmp);

  std::string interface = backend_->interface();
  // Without an interface name from the backend, the file's stem names it: "wg0.conf" gives "wg0".
  if (interface.empty()) interface = conf->stem().string();
  try {
    // On failure the original file goes back and is started once more, and the error still reaches
    // the caller.
    reload_server(*conf, interface);
  } catch (const RelayTunnelError&) {
    log::error("se deshace el cambio de MTU en {}", conf->string());
    write_file_atomic(*conf, original, kSecretMode, tmp);
    try {
      tunnel::up(*conf, interface);
    } catch (const wireguard::TunnelError& e) {
      log::error("tampoco arranca con el fichero anterior: {}", e.what());
    }
    throw;
  }
  return true;
}

void RelayTunnel::reload_server(const fs::path& server_conf, const std::string& interface) {
  // A stopped server stays stopped; the edited file applies when it next starts.
  if (!tunnel::is_up(interface)) return;
  try {
    tunnel::restart(server_conf, interface);
  } catch (const wireguard::TunnelError& e) {
    // A failed restart is only logged; the check below decides whether the interface is still up.
    log::warning("fallo al reiniciar {} ({}); se reintenta", interface, e.what());
  }
  if (tunnel::is_up(interface)) return;
  try {
    tunnel::up(server_conf, interface);
  } catch (const wireguard::TunnelError& e) {
    // Only when both the restart and a plain start leave it down does the caller get an error.
    throw RelayTunnelError(fmt::format(
        "El servidor WireGuard ({}) se quedo parado al cambiar el MTU: {}. Arrancalo de nuevo desde la app.", interface,
        e.what()));
  }
}

std::optional<std::string> RelayTunnel::server_public_key(const Settings& settings) {
  const fs::path path = settings.server_conf();
  if (!fs::exists(path)) return std::nullopt;
  // The public key is derived from the server file's PrivateKey; a missing file, a blank key or a
  // key pubkey rejects gives none.
  std::string key = trim(wireguard::parse(read_file(path)).get("PrivateKey", ""));
  if (key.empty()) return std::nullopt;
  try {
    return wireguard::pubkey(key);
  } catch (const wireguard::WireGuardError&) {
    return std::nullopt;
  }
}

}  // namespace zelto
