/*
 * Reads and writes the ports file and makes the router match it. Entries stay YAML nodes;
 * mapping_of checks what every operation needs, and the other keys are read only when a mapping is
 * opened or checked. apply_ports finds the gateway once per pass, opens each Active entry and
 * closes the others, and records per-entry failures in the result instead of stopping.
 * release_ports deletes only mappings whose reported client equals this machine's address.
 * UpnpService repeats apply_ports each tick, keeps the result under a mutex, writes it beside the
 * ports file and calls the hook when the sorted summary changes.
 */
#include "upnp/upnp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "common/atomic_file.h"
#include "common/file_lock.h"
#include "common/log.h"
#include "common/text.h"
#include "common/yaml_safe.h"
#include "network/netutil.h"

namespace zelto {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Missing and null both give none; a map or sequence is re-emitted in flow style, so a non-scalar
// value still yields text and later fails number parsing instead of being ignored.
std::optional<std::string> text_of(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  if (n.IsScalar()) return n.Scalar();
  YAML::Emitter e;
  e << YAML::Flow << n;
  return std::string(e.c_str());
}

std::optional<std::string> non_empty_text(const YAML::Node& entry, const char* key) {
  // A non-map item gives none, so label_of falls back to "?" for it instead of throwing.
  if (!entry.IsMap()) return std::nullopt;
  auto t = text_of(entry[key]);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// "<name>": Name, else Description, else "?".
std::string label_of(const YAML::Node& entry) {
  if (auto n = non_empty_text(entry, "Name")) return *n;
  if (auto d = non_empty_text(entry, "Description")) return *d;
  return "?";
}

// A whole number from an integer or a string of digits; none when missing, empty or 0.
std::optional<long long> number_of(const YAML::Node& entry, const char* key) {
  auto t = text_of(entry[key]);
  // Whitespace-only text counts as missing.
  if (!t || trim(*t).empty()) return std::nullopt;
  auto v = parse_int(trim(*t));
  // Text that is not an integer, such as "80a", throws with the key and raw text rather than
  // counting as absent.
  if (!v) throw std::runtime_error(std::string(key) + " no valido: " + *t);
  // Zero is folded into none: "ExternalPort: 0" then reports "falta ExternalPort", and
  // "NewLeaseDuration: 0" behaves as if no lease were given.
  if (*v == 0) return std::nullopt;
  return v;
}

int port_number(const YAML::Node& entry, const char* key) {
  auto v = number_of(entry, key);
  if (!v) throw std::runtime_error(std::string("falta ") + key);
  // Negative values pass number_of and are rejected here; for example -5 gives "ExternalPort no
  // valido: -5".
  if (*v < 1 || *v > 65535) throw std::runtime_error(std::string(key) + " no valido: " + std::to_string(*v));
  return int(*v);
}

// What apply and release need of one entry, checked once.
struct Mapping {
  std::string label;
  int external_port = 0;
  std::string protocol;
  // For example label "web", protocol "TCP", port 8080 give "web TCP/8080", the form used in
  // opened, closed, kept and the logs.
  std::string tag() const { return label + " " + protocol + "/" + std::to_string(external_port); }
};

Mapping mapping_of(const YAML::Node& entry) {
  Mapping m;
  m.label = label_of(entry);
  // Checked after label_of, which tolerates non-maps; the callers report this error under their
  // own label, "?" for a non-map item.
  if (!entry.IsMap()) throw std::runtime_error("entrada de puerto no valida");
  m.external_port = port_number(entry, "ExternalPort");
  auto proto = entry["Protocol"];
  // TCP only when Protocol is missing or null; any other value is upper-cased as given, so "udp"
  // becomes "UDP" and an empty string stays empty.
  m.protocol = (!proto.IsDefined() || proto.IsNull()) ? "TCP" : to_upper(text_of(proto).value_or(""));
  return m;
}

// This machine's address for an entry: InternalClient, else the local address.
std::optional<std::string> client_of(const YAML::Node& entry, const std::optional<std::string>& local) {
  // InternalClient is trimmed; an empty one falls back to the local address, which may itself be
  // none.
  if (auto c = non_empty_text(entry, "InternalClient")) return trim(*c);
  return local;
}

bool is_conflict(const std::string& error) {
  // Matches the error text, not a parsed code: either marker anywhere in what() counts.
  return error.find("718") != std::string::npos || error.find("ConflictInMappingEntry") != std::string::npos;
}

void open_entry(const IgdService& svc, const YAML::Node& entry, const Mapping& m,
                const std::optional<std::string>& local, ApplyResult& result) {
  auto client = client_of(entry, local);
  if (!client) throw std::runtime_error("no se pudo saber la IP local de este equipo");
  int internal_port = m.external_port;
  // number_of is asked first so an absent or zero InternalPort keeps the external port instead of
  // making port_number throw "falta".
  if (number_of(entry, "InternalPort")) internal_port = port_number(entry, "InternalPort");
  // Lease 0, whether written or absent, is what add(0) below also sends.
  long long lease = number_of(entry, "NewLeaseDuration").value_or(0);
  if (lease < 0) throw std::runtime_error("NewLeaseDuration no valido: " + std::to_string(lease));
  // Without a Description the label is sent, which here is Name or "?".
  std::string description = non_empty_text(entry, "Description").value_or(m.label);
  // Captures by reference so each retry sends the same port, client and description and only the
  // lease can vary.
  auto add = [&](long long l) { svc.add_port_mapping(m.external_port, m.protocol, internal_port, *client, description, l); };
  try {
    add(lease);
  } catch (const UpnpError& e) {
    // A conflict takes this branch even when the lease is non-zero; the retry keeps the same
    // lease.
    if (is_conflict(e.what())) {
      // The port is held (often by this machine's earlier mapping with other details):
      // take it over.
      log::info("{}: el puerto {}/{} esta ocupado en el router; se reemplaza", m.label, m.protocol, m.external_port);
      try {
        svc.delete_port_mapping(m.external_port, m.protocol);
      } catch (const UpnpError& d) {
        // A 714 from the delete still leads to the retry; any other delete error becomes this
        // entry's error.
        if (d.code() != 714) throw;  // NoSuchEntryInArray: nothing held it after all
      }
      // If this second attempt fails, its UpnpError leaves open_entry and is recorded by
      // apply_ports.
      add(lease);
    } else if (lease != 0) {
      // Routers that only keep mappings without expiry refuse any other lease.
      add(0);
    } else {
      // A refused request that already asked for no expiry has no fallback.
      throw;
    }
  }
  // Reached only after one add call returned without throwing.
  result.opened.push_back(m.tag());
}

void close_entry(const IgdService& svc, const YAML::Node& entry, const Mapping& m,
                 const std::optional<std::string>& local, ApplyResult& result) {
  // Look first: some routers answer a delete of a missing mapping with success, and a
  // mapping that another machine holds on this port is not ours to remove. Without proof
  // that it points to this machine, it stays.
  std::optional<std::string> holder;
  try {
    holder = svc.get_specific_port_mapping_entry(m.external_port, m.protocol);
  } catch (const UpnpError& e) {
    if (e.code() == 714) return;  // NoSuchEntryInArray: nothing to close
    throw;                        // whose mapping it is cannot be told: kept, and the error reported
  }
  auto mine = client_of(entry, local);
  if (!holder) {
    log::warning("{}: el router no dice a quien apunta la asignacion; se deja", m.tag());
    return;
  }
  if (!mine) {
    log::warning("{}: no se sabe la IP de este equipo; se deja la asignacion que apunta a {}", m.tag(), *holder);
    return;
  }
  if (*holder != *mine) {
    log::info("{}: la asignacion del router apunta a {}; se deja", m.tag(), *holder);
    return;
  }
  // Once the holder is this machine, a failed delete is swallowed: the entry is neither listed as
  // closed nor reported as an error.
  try {
    svc.delete_port_mapping(m.external_port, m.protocol);
    result.closed.push_back(m.tag());
  } catch (const UpnpError&) {
    // Typically no such mapping: nothing to record.
  }
}

// Whether yaml-cpp's own choice of style for `text` reads back as exactly `text`, as an item,
// a key and a value. Where it does not (a final carriage return, a lone one...), the
// scalar is written double-quoted, with escapes.
bool plain_style_keeps(const std::string& text) {
  // Emits `text` as a sequence item, a key and a value in one document and parses it back; an
  // emitter error, a parse exception or any mismatch means plain style does not keep the text.
  YAML::Emitter e;
  e << YAML::BeginSeq << text << YAML::BeginMap << YAML::Key << text << YAML::Value << text << YAML::EndMap
    << YAML::EndSeq;
  if (!e.good()) return false;
  try {
    YAML::Node n = YAML::Load(e.c_str());
    if (!n.IsSequence() || n.size() != 2 || !n[0].IsScalar() || n[0].Scalar() != text) return false;
    const YAML::Node& map = n[1];
    if (!map.IsMap() || map.size() != 1) return false;
    auto kv = map.begin();
    return kv->first.IsScalar() && kv->first.Scalar() == text && kv->second.IsScalar() && kv->second.Scalar() == text;
  } catch (const YAML::Exception&) {
    return false;
  }
}

// Writes each scalar so that it reads back as the same text and kind: quoted scalars stay
// quoted ("yes" or "0123" stay text), and one that would not survive plain is quoted too.
void emit_node(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags a quoted scalar with "!" when reading, so "'yes'" is written quoted again
      // and stays a string instead of turning into a boolean.
      if (n.Tag() == "!" || !plain_style_keeps(n.Scalar())) out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    default:
      // Null and undefined nodes are written as an explicit null.
      out << YAML::Null;
  }
}

double now_seconds() {
  using namespace std::chrono;
  // Seconds since the epoch as a real number, for the "ts" field of the state file.
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

ordered_json string_list(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::vector<std::string> strings_from(const nlohmann::json& j) {
  std::vector<std::string> out;
  // A non-array gives an empty list and non-string items are dropped.
  if (j.is_array())
    for (const auto& s : j)
      if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

}  // namespace

std::string local_timestamp_micro() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Sub-second part from the same instant as to_time_t; {:06d} pads it, so 42 microseconds give
  // ".000042".
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", buf, micros);
}

ordered_json ApplyResult::to_json() const {
  return ordered_json{{"router", router}, {"opened", string_list(opened)}, {"closed", string_list(closed)},
                      {"errors", string_list(errors)}};
}

std::optional<ApplyResult> ApplyResult::from_json(const nlohmann::json& j) {
  // Only "router" is required and must be a boolean; each list may be missing or hold non-strings,
  // which are dropped.
  if (!j.is_object() || !j.contains("router") || !j["router"].is_boolean()) return std::nullopt;
  ApplyResult r;
  r.router = j["router"].get<bool>();
  if (j.contains("opened")) r.opened = strings_from(j["opened"]);
  if (j.contains("closed")) r.closed = strings_from(j["closed"]);
  if (j.contains("errors")) r.errors = strings_from(j["errors"]);
  return r;
}

ordered_json ReleaseResult::to_json() const {
  return ordered_json{{"router", router}, {"released", string_list(released)}, {"kept", string_list(kept)},
                      {"errors", string_list(errors)}};
}

PortList load_ports(const fs::path& path) { return parse_ports(read_file(path), path.string()); }

PortList parse_ports(const std::string& text, const std::string& what) {
  const YAML::Node doc = load_yaml_text(text, what);
  auto wrong = [&] { return std::runtime_error(what + ": se esperaba una lista de puertos"); };
  // An empty document or a bare null gives no entries; a top-level map must have "ports", and a
  // null "ports" also gives none.
  if (!doc.IsDefined() || doc.IsNull()) return {};
  YAML::Node list = doc;
  if (doc.IsMap()) {
    if (!doc["ports"].IsDefined()) throw wrong();
    list = doc["ports"];
    if (list.IsNull()) return {};
  }
  if (!list.IsSequence()) throw wrong();
  PortList out;
  // Items are kept as given, scalars included; each is validated later by mapping_of.
  for (const auto& item : list) out.push_back(item);
  return out;
}

namespace {

// Writers of the ports file (setup, a port order of notify) take this lock for their whole
// read-change-write, so that neither loses the other's change. Readers need no lock: the
// file is replaced in one rename.
fs::path lock_path_of(const fs::path& path) { return fs::path(path.string() + ".lock"); }

// Takes no lock itself; both callers hold the file's lock around it.
void write_ports(const fs::path& path, const PortList& entries) { write_file_atomic(path, ports_text(entries), kPublicMode); }

}  // namespace

std::string ports_text(const PortList& entries) {
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const auto& e : entries) emit_node(out, e);
  out << YAML::EndSeq;
  if (!out.good()) throw std::runtime_error("no se pudo escribir la lista de puertos: " + out.GetLastError());
  // An empty list is written as "[]", which parse_ports reads back as zero entries.
  return entries.empty() ? "[]\n" : std::string(out.c_str()) + "\n";
}

void save_ports(const fs::path& path, const PortList& entries) {
  // Directories come first because the lock file lives beside the ports file.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  FileLock lock(lock_path_of(path));
  write_ports(path, entries);
}

bool set_port_active(const fs::path& path, const std::string& name, bool active) {
  // The lock covers load, change and write, so a save_ports from another process cannot land
  // between the read and the write and be overwritten.
  FileLock lock(lock_path_of(path));
  PortList entries = load_ports(path);
  bool found = false;
  for (auto& e : entries) {
    // Non-map items are skipped, and every entry with that Name is switched, not only the first.
    if (!e.IsMap()) continue;
    auto n = text_of(e["Name"]);
    if (n && *n == name) {
      // A plain boolean scalar carries no "!" tag and round-trips unquoted, so emit_node writes it
      // as a YAML boolean.
      e["Active"] = active;
      found = true;
    }
  }
  // With no match the file is not rewritten at all.
  if (found) write_ports(path, entries);
  return found;
}

PortsStatus ports_status(const fs::path& path) {
  PortsStatus out;
  try {
    for (const auto& e : load_ports(path)) {
      if (!e.IsMap()) continue;
      auto n = non_empty_text(e, "Name");
      if (!n) continue;
      bool active = yaml_truthy(e["Active"]);
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == *n; });
      // A repeated Name keeps its first position but takes the later Active flag.
      if (it != out.end()) it->second = active;
      else out.emplace_back(*n, active);
    }
  } catch (const std::exception& e) {
    // Any read or parse error discards the entries gathered so far and gives an empty list.
    log::warning("No se pudo leer {}: {}", path.string(), e.what());
    return {};
  }
  return out;
}

ApplyResult apply_ports(const fs::path& path, const Settings& settings, std::optional<std::string> local_address,
                        std::optional<IgdService> service) {
  ApplyResult result;
  PortList entries = load_ports(path);
  UpnpDeadline pass;
  service = service ? service->within(pass) : find_igd(DiscoveryOptions::from(settings), IgdChoice::IpOrPpp, pass);
  if (!service) {
    // No router is a result, not an exception: router stays false and this timestamped message is
    // the only error.
    std::string msg = local_timestamp_micro() + ": no hay router con UPnP activado.";
    log::warning("{}", msg);
    result.errors.push_back(msg);
    return result;
  }
  result.router = true;
  // Looked up once per pass and only after a router is known; if it stays none, entries without
  // InternalClient fail to open and are left in place on close.
  if (!local_address) local_address = get_local_ip(settings);
  for (const auto& entry : entries) {
    std::string label = label_of(entry);
    try {
      Mapping m = mapping_of(entry);
      // An entry whose Active is not truthy goes to close_entry, which removes only a mapping
      // shown to point to this machine.
      if (yaml_truthy(entry["Active"])) open_entry(*service, entry, m, local_address, result);
      else close_entry(*service, entry, m, local_address, result);
    } catch (const std::exception& e) {
      std::string msg = label + ": " + e.what();
      log::error("{}", msg);
      result.errors.push_back(msg);
    }
  }
  return result;
}

ReleaseResult release_ports(const fs::path& path, const Settings& settings, std::optional<std::string> local_address,
                            std::optional<IgdService> service) {
  ReleaseResult result;
  PortList entries;
  UpnpDeadline pass;
  try {
    entries = load_ports(path);
    service = service ? service->within(pass) : find_igd(DiscoveryOptions::from(settings), IgdChoice::IpOrPpp, pass);
  } catch (const std::exception& e) {
    result.errors.push_back(e.what());
    return result;
  }
  // No router: an empty result with router false and no error recorded.
  if (!service) return result;
  result.router = true;
  if (!local_address) local_address = get_local_ip(settings);
  for (const auto& entry : entries) {
    std::string label = label_of(entry);
    try {
      Mapping m = mapping_of(entry);
      std::optional<std::string> holder;
      try {
        holder = service->get_specific_port_mapping_entry(m.external_port, m.protocol);
      } catch (const UpnpError& e) {
        if (e.code() == 714) continue;  // the router has no such mapping
        throw;                          // unknown holder: the mapping stays, and the error is reported
      }
      auto mine = client_of(entry, local_address);
      // Unknown on either side (no client reported, or no local address) is not proof the
      // mapping is ours: it stays.
      if (!holder || !mine || *holder != *mine) {
        // The holder is recorded as reported, or "None" when the router named no client.
        result.kept.push_back(m.tag() + " -> " + holder.value_or("None"));
        continue;
      }
      // Unlike close_entry, a failed delete here is recorded under errors.
      service->delete_port_mapping(m.external_port, m.protocol);
      result.released.push_back(m.tag());
    } catch (const std::exception& e) {
      std::string msg = label + ": " + e.what();
      log::warning("al soltar el puerto {}", msg);
      result.errors.push_back(msg);
    }
  }
  return result;
}

ApplySummary _resumen(const std::optional<ApplyResult>& result) {
  if (!result) return std::nullopt;
  // Copies are sorted so the same mappings in another order, such as "b TCP/2","a TCP/1" against
  // "a TCP/1","b TCP/2", compare equal; errors are left out, so a change only in errors never
  // fires the hook.
  auto opened = result->opened, closed = result->closed;
  std::sort(opened.begin(), opened.end());
  std::sort(closed.begin(), closed.end());
  return std::make_tuple(result->router, opened, closed);
}

UpnpService::UpnpService(fs::path path, Settings settings, std::optional<double> interval, Hook on_change)
    : ThreadService(interval.value_or(DEFAULT_INTERVAL)), conf_path(std::move(path)), settings_(std::move(settings)),
      on_change_(std::move(on_change)) {
  double i = this->interval();
  // Checked on the value ThreadService stored; infinity fails isfinite, and NaN fails it before
  // either comparison is reached.
  if (!std::isfinite(i) || i < MIN_INTERVAL || i > MAX_INTERVAL)
    throw std::invalid_argument(fmt::format("UpnpService: intervalo no valido: {}", i));
}

// shutdown() runs in the derived destructor, while settings_, mu_ and on_change_ still exist.
UpnpService::~UpnpService() { shutdown(); }

std::optional<ApplyResult> UpnpService::last_result() const {
  std::lock_guard lock(mu_);
  // Copies the result out under the lock; tick replaces the pointer under the same lock, so a
  // reader gets one whole result.
  if (!last_result_) return std::nullopt;
  return *last_result_;
}

void UpnpService::tick() {
  // Taken before this cycle runs; on the first tick it is none, so the hook never fires then.
  ApplySummary before = _resumen(last_result());
  // A read error of the ports file leaves tick from here, with last_result_ and the state file
  // unchanged.
  auto result = std::make_shared<const ApplyResult>(apply_ports(conf_path, settings_));
  {
    std::lock_guard lock(mu_);
    last_result_ = result;
  }
  log::info("UPnP: {}", result->to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The state file is written before the hook runs, so the hook sees it already updated.
  _guardar(*result);
  ApplySummary after = _resumen(*result);
  if (!on_change_ || !before || before == after) return;
  log::info("el estado de UPnP ha cambiado: se pide revisar el modo");
  try {
    // A throwing hook is logged as a warning and does not end the cycle.
    on_change_(*result);
  } catch (const std::exception& e) {
    log::warning("no se pudo avisar del cambio de UPnP: {}", e.what());
  }
}

void UpnpService::_guardar(const ApplyResult& result) const {
  try {
    ordered_json j = result.to_json();
    // "ts" is added only to the written copy; from_json ignores it.
    j["ts"] = now_seconds();
    fs::path target = estado_path();
    // The fourth argument names a fixed temporary path beside the state file.
    write_file_atomic(target, j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace), kPublicMode,
                      target.parent_path() / (std::string(ESTADO_FILE) + ".tmp"));
  } catch (const std::exception& e) {
    // A failed write is logged only at debug level and does not affect the cycle or last_result_.
    log::debug("no se pudo guardar el estado de UPnP: {}", e.what());
  }
}

}  // namespace zelto
