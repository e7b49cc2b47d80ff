/*
 * Turns the backend's provisioning record into agent.yaml and the UPnP ports file, and reads the
 * credentials back. write_agent_files checks three credentials with credential() and builds a YAML
 * map whose text values quoted_text tags "!". write_agent_yaml passes that map to emit, which
 * writes exactly the "!"-tagged scalars double-quoted, then replaces the file atomically with
 * kSecretMode. ports_from converts upnp_config entries through yaml_from_json, which puts known
 * port keys first in PORT_FIELDS order. _recordar_relay reloads agent.yaml, changes one key and
 * goes through the same writer.
 */
#include "setup/agent_files.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/yaml_safe.h"
#include "setup/backend_client.h"
#include "upnp/upnp.h"

namespace zelto {

using nlohmann::json;

namespace {

// The order in which a port entry's keys are written; the record's JSON object does not keep the
// backend's order, so known fields come first in a fixed order and any others after them.
constexpr std::array<const char*, 8> PORT_FIELDS = {"Name",        "Protocol",         "ExternalPort",  "InternalPort",
                                                    "Active",      "Description",      "NewLeaseDuration", "InternalClient"};

fs::path agent_path(const Settings& settings) { return settings.data_dir() / AGENT_FILE; }

// A text scalar that is written double-quoted, so that no value can turn into YAML syntax
// (a line break, "key: value", "yes", "null") when it is read back.
YAML::Node quoted_text(const std::string& text) {
  YAML::Node n(text);
  // This tag is the only marker emit looks for when choosing YAML::DoubleQuoted; without it the
  // text would be written as a plain scalar.
  n.SetTag("!");
  return n;
}

// Recursive conversion: strings become quoted text, numbers and booleans keep their type, and null
// or any other JSON type becomes YAML null.
YAML::Node yaml_from_json(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return quoted_text(j.get<std::string>());
    case json::value_t::boolean: return YAML::Node(j.get<bool>());
    case json::value_t::number_integer: return YAML::Node(j.get<long long>());
    case json::value_t::number_unsigned: return YAML::Node(j.get<unsigned long long>());
    case json::value_t::number_float: return YAML::Node(j.get<double>());
    case json::value_t::array: {
      YAML::Node seq(YAML::NodeType::Sequence);
      for (const auto& item : j) seq.push_back(yaml_from_json(item));
      return seq;
    }
    case json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      // Two passes fix the key order: the object {"Foo":1,"Protocol":"UDP","Name":"wg"} is written
      // as Name, Protocol, then Foo.
      for (const char* key : PORT_FIELDS)
        if (j.contains(key)) map[key] = yaml_from_json(j.at(key));
      for (const auto& [key, value] : j.items())
        if (std::find(PORT_FIELDS.begin(), PORT_FIELDS.end(), key) == PORT_FIELDS.end()) map[key] = yaml_from_json(value);
      return map;
    }
    default: return YAML::Node(YAML::NodeType::Null);
  }
}

// The ports list of the record's upnp_config (a list, or a mapping with `ports`); only entries
// that are mappings count.
PortList ports_from(const json& record) {
  PortList entries;
  // A record without upnp_config, an upnp_config object without "ports", or a "ports" value that
  // is not an array all give an empty list.
  auto cfg = record.find("upnp_config");
  if (cfg == record.end()) return entries;
  const json* list = &*cfg;
  if (cfg->is_object()) {
    auto ports = cfg->find("ports");
    if (ports == cfg->end()) return entries;
    list = &*ports;
  }
  if (!list->is_array()) return entries;
  for (const auto& entry : *list)
    if (entry.is_object()) entries.push_back(yaml_from_json(entry));
  return entries;
}

// A credential that goes into agent.yaml and, from there, into query strings and form posts.
std::optional<std::string> credential(const json& record, const char* key) {
  // Absent, non-string and empty values, and values holding a control byte (below 0x20, or 0x7f),
  // all come back as none, which the caller treats as missing.
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return value;
}

// Walks the node by hand rather than streaming it, so that "!"-tagged scalars can be
// double-quoted; any other scalar is written as stored, and null or undefined nodes as null.
void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emit(out, kv.first);
        out << YAML::Value;
        emit(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (n.Tag() == "!") out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    default: out << YAML::Null;
  }
}

void write_agent_yaml(const fs::path& path, const YAML::Node& mapping) {
  YAML::Emitter out;
  // With this setting, a key set to YAML null is written as "vpn_port: null".
  out.SetNullFormat(YAML::LowerNull);
  emit(out, mapping);
  // Throwing here, before write_file_atomic, leaves any existing agent.yaml untouched.
  if (!out.good()) throw std::runtime_error("no se pudo escribir " + path.string() + ": " + out.GetLastError());
  write_file_atomic(path, std::string(out.c_str()) + "\n", kSecretMode);
  // Already created 0600; a file system without modes is not an error.
  std::error_code ignored;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
}

bool non_empty_scalar(const YAML::Node& n) { return n && n.IsScalar() && !n.Scalar().empty(); }

}  // namespace

std::optional<YAML::Node> load_agent_credentials(const Settings& settings) {
  fs::path path = agent_path(settings);
  std::error_code ec;
  // A failing exists() check reports false through ec, so an unreadable data directory also gives
  // none instead of throwing.
  if (!fs::exists(path, ec)) return std::nullopt;
  YAML::Node doc = load_yaml_file(path);
  if (!doc.IsMap()) return std::nullopt;
  // Only device_token and email are required here; ws_token is not checked on reading.
  if (!non_empty_scalar(doc["device_token"]) || !non_empty_scalar(doc["email"])) return std::nullopt;
  return doc;
}

fs::path write_agent_files(const Settings& settings, const json& provisioning) {
  // All three credentials are checked before anything touches the disk, so a rejected record
  // leaves the old agent.yaml in place.
  auto device_token = credential(provisioning, "device_token");
  auto email = credential(provisioning, "email");
  auto ws_token = credential(provisioning, "ws_token");
  if (!device_token || !email || !ws_token)
    throw SetupError("El backend no devolvio las credenciales del equipo (device_token, email, ws_token).");

  YAML::Node agent(YAML::NodeType::Map);
  agent["device_token"] = quoted_text(*device_token);
  agent["email"] = quoted_text(*email);
  agent["ws_token"] = quoted_text(*ws_token);
  auto name = provisioning.find("vpn_name");
  // A vpn_name that is absent or not a string is written as null rather than left out.
  agent["vpn_name"] = name != provisioning.end() && name->is_string() ? quoted_text(name->get<std::string>())
                                                                       : YAML::Node(YAML::NodeType::Null);
  auto port = provisioning.find("vpn_port");
  // Only an integer from 1 to 65535 is kept: 0, 70000, the string "51820" and the float 51820.0
  // all become null.
  bool port_ok = port != provisioning.end() && port->is_number_integer() && port->get<long long>() > 0 &&
                 port->get<long long>() <= 65535;
  agent["vpn_port"] = port_ok ? YAML::Node(port->get<long long>()) : YAML::Node(YAML::NodeType::Null);

  fs::path dir = settings.data_dir();
  // Throws if the directory cannot be created, before agent.yaml is written.
  fs::create_directories(dir);
  fs::path path = dir / AGENT_FILE;
  write_agent_yaml(path, agent);

  PortList ports = ports_from(provisioning);
  // With an empty ports list the existing ports file is not touched.
  if (!ports.empty()) save_ports(settings.upnp_conf(), ports);
  return path;
}

void _recordar_relay(const Settings& settings, const std::optional<std::string>& endpoint) {
  fs::path path = agent_path(settings);
  try {
    YAML::Node doc = load_yaml_file(path);
    // An empty file loads as null and is started again as an empty map; a file whose top level is
    // a list or scalar is reported and left alone.
    if (doc.IsNull()) doc = YAML::Node(YAML::NodeType::Map);
    if (!doc.IsMap()) throw std::runtime_error("no es un mapa YAML");
    doc["relay_endpoint"] = endpoint ? quoted_text(*endpoint) : YAML::Node(YAML::NodeType::Null);
    write_agent_yaml(path, doc);
  } catch (const std::exception& e) {
    log::debug("no se pudo apuntar el relay en {}: {}", path.string(), e.what());
  }
}

}  // namespace zelto
