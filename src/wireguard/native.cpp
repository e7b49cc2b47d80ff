/*
 * Manages WireGuard clients directly through the server .conf, one .conf per client in
 * configs_dir_, and the clients.json registry keyed by client name. add_client and remove_client
 * hold FilesLock while they edit these files in a fixed order, calling after_step between steps.
 * They then carry the change into the running interface with `wg set`, falling back to `wg
 * syncconf` of the stripped server file. connected_clients reads `wg show <if> dump` outside the
 * lock. rows_from_dump then merges it under the lock with the server peers and the registry, and
 * stores the newest handshake time. IPv4 helpers parse the server's Address and choose free client
 * addresses.
 */
#include "wireguard/native.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/address_shape.h"
#include "common/atomic_file.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/text.h"
#include "wireguard/keys.h"
#include "wireguard/tunnel.h"
#include "wireguard/values.h"
#include "network/netutil.h"

namespace zelto::wireguard {

namespace {

using json = nlohmann::ordered_json;

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  // Converted to host order so the address arithmetic in _next_address works.
  return ntohl(a.s_addr);
}

// The address part of one AllowedIPs item, when it is an IPv4 address.
std::optional<std::uint32_t> allowed_item_address(const std::string& item) {
  return parse_ipv4(trim(std::string_view(item).substr(0, item.find('/'))));
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format_time(std::time_t t, const char* format) {
  std::tm tm = local_tm(t);
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string last_seen_text(std::int64_t handshake) {
  // A handshake time of 0 means none yet, shown as "never".
  return handshake ? format_time(static_cast<std::time_t>(handshake), "%b %d %Y - %H:%M:%S") : "never";
}

// Today's local date plus `days`, as "%Y-%m-%d".
std::string local_date_plus(int days) {
  using namespace std::chrono;
  std::tm tm = local_tm(std::time(nullptr));
  year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  // sys_days arithmetic handles month and year rollover: Jan 30 plus 5 days is Feb 4. Negative
  // `days` go backwards.
  year_month_day shifted{sys_days{ymd} + std::chrono::days{days}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(shifted.year()),
                static_cast<unsigned>(shifted.month()), static_cast<unsigned>(shifted.day()));
  return buf;
}

std::int64_t int_or_zero(std::string_view text) {
  // Empty or unparseable dump fields count as 0.
  auto v = parse_int(trim(text));
  return v ? *v : 0;
}

// The registry can be edited by hand, so integers and floats are both accepted and anything else
// counts as 0.
std::int64_t remembered_handshake(const json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("last_handshake");
  if (it == entry.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

// A file only its owner can read, in the system's temporary folder, deleted when the object
// goes, whatever happened in between. It holds preshared or private keys.
class PrivateTempFile {
 public:
  PrivateTempFile(const std::string& prefix, const std::string& suffix, std::string_view content) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
    // mkstemps replaces XXXXXX, keeps the suffix of the given length and creates the file with
    // mode 0600 exclusively.
    int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo crear un fichero temporal");
    path_ = pattern;
    std::size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        throw std::system_error(e, std::generic_category(), "no se pudo escribir " + path_);
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The file is deleted at the end of the owning scope, such as the block around `wg set`.
  ~PrivateTempFile() { ::unlink(path_.c_str()); }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// ---- addresses ----

std::string Ipv4Interface::address_text() const { return ipv4_text(address); }
std::string Ipv4Interface::network_text() const { return ipv4_text(network()) + "/" + std::to_string(prefix); }
std::string Ipv4Interface::text() const { return address_text() + "/" + std::to_string(prefix); }

Ipv4Interface parse_ipv4_interface(const std::string& text) {
  std::string t = trim(text);
  auto slash = t.find('/');
  std::string addr = t.substr(0, slash);
  std::optional<std::string> prefix_text;
  if (slash != std::string::npos) prefix_text = t.substr(slash + 1);

  // An IPv6 literal gets its own message. Other text containing a colon ends in invalid_argument.
  if (addr.find(':') != std::string::npos) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1)
      throw WireGuardError("Solo se soporta IPv4 en la direccion del servidor.");
  }
  auto bad = [&] { return std::invalid_argument("'" + t + "' no es una direccion IPv4 con prefijo valida"); };
  auto a = parse_ipv4(addr);
  if (!a) throw bad();
  Ipv4Interface out{*a, 32};
  if (prefix_text) {
    // Only plain digits take the numeric route. Anything else is tried as a netmask.
    auto digits = !prefix_text->empty() && prefix_text->find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      auto p = parse_int(*prefix_text);
      if (!p || *p < 0 || *p > 32) throw bad();
      out.prefix = static_cast<int>(*p);
    } else if (auto mask = parse_ipv4(*prefix_text)) {  // netmask form, 255.255.255.0
      std::uint32_t inv = ~*mask;
      if ((inv & (inv + 1)) != 0) throw bad();
      out.prefix = 32 - __builtin_popcount(inv);
    } else {
      throw bad();
    }
  }
  return out;
}

// ---- construction, names, locking ----

NativeBackend::NativeBackend(const Settings& s)
    : settings(s),
      interface_(s.wg_interface()),
      server_conf_(s.server_conf()),
      configs_dir_(s.configs_dir()),
      registry_path_(configs_dir_ / "clients.json") {}

void NativeBackend::validate_name(const std::string& name) {
  // Allows 1 to 64 characters from letters, digits, '_', '.' and '-'. Names are used as file names
  // and registry keys, so '/' never gets through.
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) throw WireGuardError("Nombre de cliente no valido: '" + name + "'");
}

fs::path NativeBackend::client_conf_path(const std::string& name) const {
  validate_name(name);
  return configs_dir_ / (name + ".conf");
}

NativeBackend::FilesLock::FilesLock(const NativeBackend& backend) : mu_(backend.files_mu_) {
  // Without the server's folder there is no server file to protect; the operations then
  // fail on the missing file, or only read.
  fs::path folder = backend.server_conf_.parent_path();
  // parent_path of a bare file name is empty, so the current folder is checked instead.
  if (folder.empty()) folder = ".";
  if (fs::is_directory(folder)) file_.emplace(files_lock_path(backend.server_conf_));
}

// "wg0.conf" gives "wg0.conf.lock".
fs::path files_lock_path(const fs::path& server_conf) { return server_conf.string() + ".lock"; }

std::int64_t NativeBackend::clock_now() const { return std::time(nullptr); }

// ---- files ----

WGConfig NativeBackend::_load_server() const {
  // Checked first so the error names the missing path.
  if (!fs::exists(server_conf_))
    throw WireGuardError("No existe la configuracion del servidor: " + server_conf_.string());
  return parse(read_file(server_conf_));
}

void NativeBackend::_save_server(const WGConfig& cfg) const {
  fs::path folder = server_conf_.parent_path();
  if (!folder.empty()) make_folders(folder, kPrivateFolderMode);
  fs::path tmp = server_conf_;
  // "/etc/wireguard/wg0.conf" gives "/etc/wireguard/wg0.conf.tmp" in the same folder, which the
  // atomic write then uses.
  tmp.replace_extension(".conf.tmp");
  write_file_atomic(server_conf_, dump(cfg), kSecretMode, tmp);
}

json NativeBackend::_registry() const {
  // A missing registry counts as empty. Unparseable or non-object content also counts as empty,
  // with a warning, and the next save overwrites it.
  if (!fs::exists(registry_path_)) return json::object();
  std::string text = read_file(registry_path_);
  try {
    json reg = json::parse(text);
    if (reg.is_object()) return reg;
  } catch (const json::exception&) {
  }
  log::warning("clients.json corrupto; se regenera");
  return json::object();
}

void NativeBackend::_save_registry(const json& registry) const {
  make_folders(configs_dir_, kPrivateFolderMode);
  // Names come from files a person may edit: bytes that are no UTF-8 must not stop the save.
  write_file_atomic(registry_path_, registry.dump(2, ' ', true, json::error_handler_t::replace), kSecretMode);
}

Ipv4Interface NativeBackend::_server_network(const WGConfig& cfg) {
  std::string address = trim(cfg.get("Address", ""));
  if (address.empty()) throw WireGuardError("El .conf del servidor no tiene 'Address'.");
  return parse_ipv4_interface(trim(std::string_view(address).substr(0, address.find(','))));
}

Ipv4Interface NativeBackend::_next_address(const WGConfig& cfg) {
  Ipv4Interface server = _server_network(cfg);
  // The server's own address is always taken, along with every IPv4 address in any peer's
  // AllowedIPs.
  std::unordered_set<std::uint32_t> used{server.address};
  for (const auto& peer : cfg.peers) {
    for (const auto& item : split(peer.get("AllowedIPs", ""), ',')) {
      if (trim(item).empty()) continue;
      if (auto a = allowed_item_address(item)) used.insert(*a);
    }
  }
  std::uint64_t first = server.network();
  std::uint64_t last = first + ((std::uint64_t{1} << (32 - server.prefix)) - 1);
  // /31 and /32 keep every address. A /32 leaves only the server's own address, so the loop finds
  // nothing and throws.
  if (server.prefix < 31) {  // network and broadcast addresses are not hosts
    ++first;
    --last;
  }
  for (std::uint64_t a = first; a <= last; ++a)
    if (!used.count(static_cast<std::uint32_t>(a))) return Ipv4Interface{static_cast<std::uint32_t>(a), server.prefix};
  throw WireGuardError("No quedan direcciones libres en la red del servidor.");
}

std::string NativeBackend::_endpoint_host() const {
  // A configured host wins, then the looked-up public address, then the placeholder.
  if (auto host = settings.endpoint_host(); host && !trim(*host).empty()) return trim(*host);
  if (auto ip = get_public_ip(settings)) return *ip;
  return PUBLIC_IP_PLACEHOLDER;
}

// ---- client operations ----

ClientRecord NativeBackend::add_client(const std::string& name, int days) {
  validate_name(name);
  if (!fs::exists(server_conf_))
    throw WireGuardError("No existe la configuracion del servidor: " + server_conf_.string());
  // Every value that goes into the files is checked before anything is written.
  std::string dns = trim(settings.client_dns());
  check_dns(dns);
  std::string client_allowed = trim(settings.client_allowed_ips());
  check_allowed_ips(client_allowed);
  int keepalive = settings.keepalive();
  // The public address may take seconds to learn: ask before taking the files lock, so that
  // the status thread is not held up behind the echo services.
  std::optional<std::string> host;
  // This first read, taken without the lock, only decides whether to look up the host.
  if (!client_overrides().endpoint) host = _endpoint_host();

  FilesLock lock(*this);
  // Read under the lock: the relay sets them together with its own edit of the server file.
  ClientOverrides overrides = client_overrides();
  if (overrides.endpoint) check_endpoint(*overrides.endpoint);
  if (overrides.mtu) check_mtu(*overrides.mtu);
  if (!overrides.endpoint && !host) host = _endpoint_host();  // the relay went away meanwhile

  WGConfig cfg = _load_server();
  if (cfg.find_peer(name)) throw WireGuardError("El cliente '" + name + "' ya existe.");
  std::string server_private = trim(cfg.get("PrivateKey", ""));
  if (server_private.empty()) throw WireGuardError("El .conf del servidor no tiene 'PrivateKey'.");
  std::string port = trim(cfg.get("ListenPort", ""));
  if (port.empty()) port = DEFAULT_PORT;
  // The port is validated only when it goes into an endpoint built here.
  if (!overrides.endpoint && !is_port(port))
    throw WireGuardError("ListenPort no valido en el .conf del servidor: '" + shown(port) + "'");
  std::string endpoint = overrides.endpoint ? *overrides.endpoint
                         : *host == PUBLIC_IP_PLACEHOLDER ? *host + ":" + port
                                                          : endpoint_of(*host, port);

  // Chosen from the file read under the lock, so two adds that both hold FilesLock cannot take the
  // same address.
  Ipv4Interface address = _next_address(cfg);
  std::string client_private = genkey();
  std::string client_public = pubkey(client_private);
  // The same preshared key goes into the client file and into the server's peer entry.
  std::string psk = genpsk();
  // Derived before anything is written, so that a bad server key leaves no half-made client.
  std::string server_public = pubkey(server_private);

  WGConfig client;
  client.interface.set("PrivateKey", client_private);
  client.interface.set("Address", address.text());
  client.interface.set("DNS", dns);
  if (overrides.mtu) client.interface.set("MTU", std::to_string(*overrides.mtu));
  Peer server_peer;
  server_peer.fields.set("PublicKey", server_public);
  server_peer.fields.set("PresharedKey", psk);
  server_peer.fields.set("Endpoint", endpoint);
  server_peer.fields.set("AllowedIPs", client_allowed);
  server_peer.fields.set("PersistentKeepalive", std::to_string(keepalive));
  client.peers.push_back(std::move(server_peer));
  // Rendered before any write, so a value spanning several lines throws here while every file is
  // still untouched.
  std::string text = dump(client);

  // On the server side the client is admitted for its single host address only.
  std::string allowed = address.address_text() + "/32";
  Peer peer{name, {}};
  peer.fields.set("PublicKey", client_public);
  peer.fields.set("PresharedKey", psk);
  peer.fields.set("AllowedIPs", allowed);
  cfg.peers.push_back(std::move(peer));
  // Order of writes: server file, client file, registry, live interface. A stop after the server
  // save leaves a named peer that remove_client can still take out.
  _save_server(cfg);
  after_step("server");

  fs::path conf_path = client_conf_path(name);
  make_folders(configs_dir_, kPrivateFolderMode);
  write_file_atomic(conf_path, text, kSecretMode);
  after_step("client file");

  ClientRecord record;
  record.name = name;
  record.public_key = client_public;
  record.address = address.address_text();
  record.created = local_date_plus(0);
  // A `days` value of 0 means no expiry. Dates are local and formatted "%Y-%m-%d".
  if (days != 0) record.expires = local_date_plus(days);
  record.conf_path = conf_path;

  json reg = _registry();
  json entry = json::object();
  entry["public_key"] = record.public_key;
  entry["address"] = record.address;
  entry["created"] = record.created;
  entry["expires"] = record.expires ? json(*record.expires) : json(nullptr);
  reg[name] = std::move(entry);
  _save_registry(reg);
  after_step("registry");

  // Last step. With the interface down it only warns, and the peer enters when the interface
  // starts.
  _apply_peer(client_public, psk, allowed);
  after_step("live");
  return record;
}

bool NativeBackend::remove_client(const std::string& name) {
  validate_name(name);
  FilesLock lock(*this);
  WGConfig cfg = _load_server();
  json reg = _registry();
  Peer* peer = cfg.find_peer(name);
  std::string public_key;
  std::string allowed;
  if (peer) {
    public_key = trim(peer->get("PublicKey", ""));
    allowed = trim(peer->get("AllowedIPs", ""));
    // The index is computed from the pointer before erase, and `peer` is not dereferenced after
    // this.
    cfg.peers.erase(cfg.peers.begin() + (peer - cfg.peers.data()));
  } else {
    // A removal cut short after the server file was saved: the registry still holds the key,
    // so the rest of the job is done now. Without a key there is nothing of ours to finish.
    const json* entry = reg.contains(name) && reg[name].is_object() ? &reg[name] : nullptr;
    auto key = entry && entry->contains("public_key") && (*entry)["public_key"].is_string()
                   ? trim((*entry)["public_key"].get<std::string>())
                   : std::string();
    // Returns false when no key is stored, or when that key still belongs to a peer in the server
    // file, which is then not a half-done removal of this name.
    if (key.empty() || cfg.find_peer(std::nullopt, key)) return false;
    public_key = key;
    if (entry->contains("address") && (*entry)["address"].is_string()) {
      std::string address = trim((*entry)["address"].get<std::string>());
      // A route is removed only when the stored address is valid IPv4.
      if (parse_ipv4(address)) allowed = address + "/32";
    }
  }

  // The running interface first: a crash from here on leaves a peer that is in neither or only
  // in the server file, never one admitted live that the file no longer names.
  if (!public_key.empty() && is_running()) _remove_live_peer(public_key, &cfg);
  after_step("live");
  if (peer) {
    _save_server(cfg);
    after_step("server");
  }
  // Routes are removed even when the interface is not running.
  if (!allowed.empty()) tunnel::del_routes(interface_, allowed);
  fs::path conf_path = client_conf_path(name);
  if (fs::exists(conf_path)) fs::remove(conf_path);
  after_step("client file");

  if (reg.contains(name)) {
    reg.erase(name);
    _save_registry(reg);
    after_step("registry");
  }
  // Also true when a leftover was finished from the registry, or when the registry had no entry.
  return true;
}

std::vector<std::string> NativeBackend::list_clients() {
  std::vector<std::string> names;
  // A missing server file gives an empty list. Peers without a name are not listed.
  if (!fs::exists(server_conf_)) return names;
  for (const auto& p : _load_server().peers)
    if (p.name && !p.name->empty()) names.push_back(*p.name);
  return names;
}

// ---- live state ----

std::string NativeBackend::wg_name() const { return tunnel::real_interface(interface_); }

// Only a missing tool becomes nullopt. WgCommandError from a checked run still propagates.
std::optional<RunResult> NativeBackend::_wg(const std::vector<std::string>& args, bool check) {
  try {
    return run_wg(args, std::nullopt, check);
  } catch (const WgToolMissing&) {
    return std::nullopt;
  }
}

bool NativeBackend::is_running() {
  if (!find_wg()) return false;
  auto r = _wg({"show", wg_name()});
  return r && r->ok();
}

bool NativeBackend::peer_en_marcha(const std::string& public_key) {
  auto r = _wg({"show", wg_name(), "dump"});
  if (!r || !r->ok()) return false;
  auto lines = split_lines(r->out);
  // The first dump line describes the interface. Each later line starts with a peer's public key
  // and a tab.
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].substr(0, lines[i].find('\t')) == public_key) return true;
  return false;
}

void NativeBackend::_apply_peer(const std::string& public_key, const std::string& psk, const std::string& allowed_ips) {
  if (!is_running()) {
    log::warning("el tunel no esta en marcha: el cliente entrara cuando se levante, que lee el .conf entero");
    return;
  }
  std::string name = wg_name();
  {
    // `wg set` reads the preshared key from a file. The inner block deletes the file before the
    // checks below.
    PrivateTempFile key_file("psk", ".key", psk + "\n");
    auto r = _wg({"set", name, "peer", public_key, "preshared-key", key_file.path(), "allowed-ips", allowed_ips});
    // A failure is only logged. Whether the peer actually entered is checked right after.
    if (r && r->code != 0) log::warning("wg set fallo: {}", trim(r->err));
  }
  if (peer_en_marcha(public_key)) {
    tunnel::add_routes(interface_, allowed_ips);
    return;
  }
  log::warning("el peer no entro con 'wg set': se vuelca el .conf entero");
  // Syncs from the saved server file, which add_client has already written.
  sync_running_config();
  tunnel::add_routes(interface_, allowed_ips);
  if (!peer_en_marcha(public_key))
    log::error("el cliente no esta en el tunel en marcha ni despues de volcar el .conf: no conectara hasta reiniciar el servidor");
}

void NativeBackend::_remove_live_peer(const std::string& public_key, const WGConfig* without) {
  // The result is ignored, and peer_en_marcha decides whether the fallback runs.
  _wg({"set", wg_name(), "peer", public_key, "remove"});
  if (!peer_en_marcha(public_key)) return;
  log::warning("el peer no se fue con 'wg set': se vuelca el .conf");
  if (without)
    _sync_running(*without);
  else
    sync_running_config();
  if (peer_en_marcha(public_key))
    log::error("el cliente borrado sigue admitido en el tunel en marcha: hay que reiniciar el servidor");
}

void NativeBackend::sync_running_config() {
  if (!is_running()) return;
  _sync_running(_load_server());
}

// The caller has found the interface running.
void NativeBackend::_sync_running(const WGConfig& cfg) {
  // Stripped of wg-quick keys and name markers, which `wg syncconf` does not take.
  PrivateTempFile conf("wg", ".conf", strip_for_wg(cfg));
  _wg({"syncconf", wg_name(), conf.path()});
}

ConnectedClients NativeBackend::connected_clients() {
  // One instant for the whole read, so that the online window does not move while tools run.
  const std::int64_t now = clock_now();
  ConnectedClients out;
  // A separate "is it running" run would only repeat this one's answer: a dump of an interface
  // that is down fails too, and either way the registry answers.
  auto r = _wg({"show", wg_name(), "dump"});
  if (!r || !r->ok()) {
    out.rows = _clients_from_registry();
    return out;
  }
  out.rows = rows_from_dump(r->out, now);
  return out;
}

std::vector<ClientRow> NativeBackend::rows_from_dump(const std::string& dump_text, std::int64_t now) {
  // Locked only here, after the dump has run, so the wg call itself never holds the files.
  FilesLock lock(*this);
  // Only peers of the server file, read under the lock, are remembered: a peer that a removal
  // took out while the dump ran must not come back into the registry under its key's prefix.
  std::unordered_map<std::string, std::string> ours;  // public key -> registry name
  if (fs::exists(server_conf_)) {
    for (const auto& p : _load_server().peers) {
      auto key = p.get("PublicKey");
      if (!key) continue;
      // A peer with no name is labelled with its key's first 8 characters. For a duplicate key,
      // emplace keeps the first peer.
      ours.emplace(*key, valid_utf8(p.name && !p.name->empty() ? *p.name : key->substr(0, 8)));
    }
  }
  json reg = _registry();
  bool changed = false;
  std::vector<ClientRow> rows;

  auto lines = split_lines(dump_text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = split(lines[i], '\t');
    // Peer lines of `wg show dump` have 8 tab-separated fields: key, preshared key, endpoint,
    // allowed IPs, latest handshake, bytes received, bytes sent, keepalive.
    if (f.size() < 8) continue;
    const std::string& public_key = f[0];
    ClientRow row;
    auto known = ours.find(public_key);
    row.name = known != ours.end() ? known->second : valid_utf8(public_key.substr(0, 8));

    std::int64_t live = int_or_zero(f[4]);
    std::int64_t remembered = 0;
    if (known != ours.end()) {
      // operator[] creates a missing entry, so a known peer with no registry record gains one once
      // a handshake is newer.
      json& entry = reg[row.name];
      if (!entry.is_object()) entry = json::object();
      remembered = remembered_handshake(entry);
      // Only newer times are stored, so after a restart that resets the live handshake to 0 the
      // last time is still shown.
      if (live > remembered) {
        entry["last_handshake"] = live;
        remembered = live;
        changed = true;
      }
    } else if (auto seen = reg.find(row.name); seen != reg.end()) {
      // An unknown peer whose key prefix matches a registry name: its time is shown but never
      // saved.
      remembered = std::max(remembered_handshake(*seen), live);  // shown, never written
    } else {
      remembered = live;
    }
    const std::string& endpoint = f[2];
    const std::string& allowed = f[3];
    row.remote_ip = (endpoint.empty() || endpoint == "(none)") ? "-" : endpoint;
    row.virtual_ip = (allowed.empty() || allowed == "(none)") ? "-" : allowed.substr(0, allowed.find('/'));
    row.bytes_received = _human_bytes(static_cast<double>(int_or_zero(f[5])));
    row.bytes_sent = _human_bytes(static_cast<double>(int_or_zero(f[6])));
    row.last_seen = last_seen_text(remembered);
    row.last_handshake = live;
    // A peer counts as connected when its handshake is at most ONLINE_WINDOW seconds old. A
    // handshake of 0 never counts.
    row.connected = live != 0 && now - live <= ONLINE_WINDOW;
    rows.push_back(std::move(row));
  }
  // Written at most once per call, and only when some time moved forward.
  if (changed) _save_registry(reg);
  return rows;
}

std::vector<ClientRow> NativeBackend::_clients_from_registry() {
  json reg = _registry();
  std::vector<std::string> names;
  for (auto it = reg.begin(); it != reg.end(); ++it) names.push_back(it.key());
  // Sorted by name, because registry order is insertion order.
  std::sort(names.begin(), names.end());
  std::vector<ClientRow> rows;
  for (const auto& name : names) {
    const json& entry = reg[name];
    ClientRow row;
    row.name = name;
    if (entry.is_object()) {
      auto addr = entry.find("address");
      if (addr != entry.end() && addr->is_string() && !addr->get<std::string>().empty())
        row.virtual_ip = addr->get<std::string>();
    }
    // A non-object entry gives 0 and shows "never".
    row.last_seen = last_seen_text(remembered_handshake(entry));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string NativeBackend::_human_bytes(double n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = n;
  for (int i = 0; i < 5; ++i) {
    // 500 gives "500B". 1536 becomes 1.5 at i=1 and gives "1.5KiB". From TiB on the value is no
    // longer divided.
    if (v < 1024 || i == 4) {
      if (i == 0) return std::to_string(static_cast<long long>(v)) + "B";
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f%s", v, units[i]);
      return buf;
    }
    v /= 1024;
  }
  return "0B";  // not reached
}

int NativeBackend::asegurar_rutas() {
  if (!is_running()) return 0;
  if (!fs::exists(server_conf_)) return 0;
  int count = 0;
  for (const auto& p : _load_server().peers) {
    std::string allowed = trim(p.get("AllowedIPs", ""));
    if (allowed.empty()) continue;
    tunnel::add_routes(interface_, allowed);
    // Counts peers with AllowedIPs, not individual routes.
    ++count;
  }
  return count;
}

// True only when the client file's private key derives the public key that the server file holds
// for the same name. Every read or derive failure is logged and gives false.
bool NativeBackend::conf_hace_pareja(const std::string& name) {
  fs::path path = client_conf_path(name);
  if (!fs::exists(path)) return false;
  std::optional<std::string> private_key;
  std::optional<std::string> peer_key;
  bool have_peer = false;
  try {
    std::string text = read_file(path);
    // Text that is not UTF-8 is treated as a read failure and goes to the catch below.
    if (!is_valid_utf8(text)) throw std::runtime_error("el fichero no es UTF-8 valido");
    // This reads the client file's [Interface] PrivateKey.
    private_key = parse(text).get("PrivateKey");
    WGConfig server = _load_server();
    if (const Peer* peer = server.find_peer(name)) {
      have_peer = true;
      peer_key = peer->get("PublicKey");
    }
  } catch (const std::exception& e) {
    log::warning("no se pudo cotejar la conf de '{}': {}", name, e.what());
    return false;
  }
  if (!private_key || trim(*private_key).empty() || !have_peer || !peer_key) return false;
  std::string derived;
  try {
    // May run `wg pubkey`, or derive in process when the tool is missing.
    derived = pubkey(*private_key);
  } catch (const std::exception& e) {
    log::warning("no se pudo derivar la clave publica de '{}': {}", name, e.what());
    return false;
  }
  return *peer_key == derived;
}

}  // namespace zelto::wireguard
