/*
 * Turns config.yaml plus an override mapping into typed settings that are worked out again on
 * every read. Settings::load reads the file through the YAML reader that refuses anchors and
 * aliases, then deep-merges the overrides over it. Each accessor reaches its value through walk(),
 * which never writes into `data`, and then applies a fallback, trimming or range check. A few
 * properties also look at the file system or the host: legacy_rule chooses between a file in the
 * data folder and a legacy path, and device_id creates and stores a random UUID. The free
 * functions give platform default locations and an executable search.
 */
#include "core/config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/atomic_file.h"
#include "common/folders.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/text.h"
#include "common/yaml_safe.h"

namespace zelto {
namespace {

constexpr const char* kDefaultBackendUrl = "api.zelto.io";
constexpr const char* kDefaultDns = "1.1.1.1, 9.9.9.9";
constexpr const char* kDefaultAllowedIps = "0.0.0.0/0, ::/0";

// Deep merge: a mapping in `over` that meets a mapping in `base` merges recursively into a clone
// of it; any other value replaces the entry with a clone. For example, base {backend: {url: a,
// verify_ssl: true}} with over {backend: {url: b}} gives {backend: {url: b, verify_ssl: true}}.
// Keys of `over` must convert to strings.
YAML::Node merge(YAML::Node base, const YAML::Node& over) {
  for (const auto& kv : over) {
    std::string key = kv.first.as<std::string>();
    YAML::Node current = base[key];
    if (kv.second.IsMap() && current.IsDefined() && current.IsMap()) {
      base[key] = merge(YAML::Clone(current), kv.second);
    } else {
      base[key] = YAML::Clone(kv.second);
    }
  }
  return base;
}

// The text a scalar stands for; none for null and for non-scalars.
std::optional<std::string> scalar_text(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull() || !n.IsScalar()) return std::nullopt;
  return n.Scalar();
}

// Text that is only whitespace counts as absent, so "  " gives none; text that is kept comes back
// untrimmed.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && trim(*v).empty()) return std::nullopt;
  return v;
}

// 128 bits as 32 lower-case hex digits with the version and variant of RFC 4122 set.
std::string uuid_hex(unsigned char b[16], int version) {
  // The version goes in the high nibble of byte 6 and the variant bits 10 in byte 8. With version
  // 4, a byte 6 of 0x3a becomes 0x4a, and a byte 8 of 0xff becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(b), 16));
}

std::string random_uuid() {
  unsigned char b[16];
  // Any result other than 1 throws; device_id catches this and falls back to the host-name UUID.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no randomness available");
  return uuid_hex(b, 4);
}

// Name-based (version 5) UUID of the host name in the DNS namespace: the same on every call.
std::string host_name_uuid() {
  static const unsigned char kDnsNamespace[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  // The buffer is zero-filled and its last byte is never passed to gethostname, so `host` stays
  // NUL-terminated even when the name is cut short.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  std::string data(reinterpret_cast<const char*>(kDnsNamespace), 16);
  data += host;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 yields 20 bytes, and uuid_hex reads only the first 16 of them.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr);
  return uuid_hex(digest, 5);
}

// Order of choice: a non-blank setting; the candidate in data_dir when on Windows or when it
// already exists; the legacy path when it exists; otherwise the candidate. An error from exists()
// counts as the file not being there.
fs::path legacy_rule(const Settings& s, const char* key, const char* candidate_name, const fs::path& legacy) {
  if (auto v = non_empty(s.get_text({key}))) return fs::path(*v);
  fs::path candidate = s.data_dir() / candidate_name;
  std::error_code ec;
  if (is_windows() || fs::exists(candidate, ec)) return candidate;
  if (fs::exists(legacy, ec)) return legacy;
  return candidate;
}

std::string text_or(const Settings& s, std::initializer_list<std::string_view> keys, const std::string& fallback) {
  // A key present as null counts as absent: no text key gives null a meaning of its own.
  auto v = s.get_text(keys);
  return v ? *v : fallback;
}

}  // namespace

bool yaml_truthy(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return false;
  if (n.IsMap() || n.IsSequence()) return n.size() > 0;
  const std::string& v = n.Scalar();
  if (n.Tag() == "!") return !v.empty();  // quoted: a string, true unless empty
  if (v.empty() || v == "~") return false;
  static const char* kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "null", "Null", "NULL"};
  for (const char* f : kFalse)
    if (v == f) return false;
  // A scalar that parse_double reads as a number is true unless it is zero, so 0 and 0.0 are
  // false; any other text, such as "yes", is true.
  if (auto d = parse_double(v)) return *d != 0;
  return true;
}

// Undefined or null input becomes an empty mapping. The clone keeps later changes to the caller's
// node out of `data`.
Settings::Settings(const YAML::Node& d, std::optional<fs::path> p)
    : path(p ? *p : default_config_path()),
      data(d.IsDefined() && !d.IsNull() ? YAML::Clone(d) : YAML::Node(YAML::NodeType::Map)) {}

// A missing file, or an existence check that fails, leaves an empty mapping, and so does a file
// whose document is null. Overrides are merged only when they form a non-empty mapping, and only
// then must the file's top level be a mapping.
Settings Settings::load(std::optional<fs::path> p, const YAML::Node& overrides) {
  fs::path file = p ? *p : default_config_path();
  YAML::Node data(YAML::NodeType::Map);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    // A person edits this file: anchors and aliases are refused rather than expanded.
    YAML::Node parsed = load_yaml_file(file);
    if (parsed.IsDefined() && !parsed.IsNull()) data = parsed;
  }
  if (overrides.IsDefined() && !overrides.IsNull() && overrides.IsMap() && overrides.size() > 0) {
    if (!data.IsMap())
      throw YAML::Exception(YAML::Mark::null_mark(), "the configuration file " + file.string() + " is not a mapping");
    data = merge(data, overrides);
  }
  return Settings(data, file);
}

namespace {
// Walks without copying and without touching `data`: yaml-cpp's assignment would write through.
std::optional<YAML::Node> walk(const YAML::Node& data, std::initializer_list<std::string_view> keys) {
  // reset() makes `node` refer to the same tree without assigning through it. Reading through the
  // const reference means a missing key gives an undefined node and inserts nothing.
  YAML::Node node;
  node.reset(data);
  for (auto key : keys) {
    if (!node.IsMap()) return std::nullopt;
    const YAML::Node& cnode = node;
    YAML::Node child = cnode[std::string(key)];
    if (!child.IsDefined()) return std::nullopt;
    node.reset(child);
  }
  return node;
}
}  // namespace

namespace {
// An integer setting within [low, high]: `fallback` when absent or null; a whole number in the
// range (a real number is cut to its whole part, as a YAML 25.0 means 25); anything else is a
// SettingsError naming the key, never a value wrapped or cut into range.
long long ranged_int(const YAML::Node& data, std::initializer_list<std::string_view> keys, long long fallback,
                     long long low, long long high) {
  // Worked cases for keepalive (0..65535): 25 gives 25; 25.0 fails parse_int and passes
  // parse_double, giving 25; 65535.9 is below 65536 and is cut to 65535; 70000 throws; a quoted
  // "25.0" (tag "!") throws.
  auto v = walk(data, keys);
  if (!v || v->IsNull()) return fallback;
  auto text = scalar_text(*v);
  if (text) {
    if (auto i = parse_int(trim(*text))) {
      if (*i >= low && *i <= high) return *i;
    } else if (v->Tag() != "!") {
      if (auto d = parse_double(trim(*text)); d && *d >= double(low) && *d < double(high) + 1) return (long long)*d;
    }
  }
  std::string name;
  // Joins the keys with dots, for example "wireguard.keepalive".
  for (auto k : keys) name += (name.empty() ? "" : ".") + std::string(k);
  throw SettingsError(name + " debe ser un numero entero entre " + std::to_string(low) + " y " +
                      std::to_string(high) + ": " + (text ? *text : std::string("(no es un valor simple)")));
}
}  // namespace

std::optional<YAML::Node> Settings::get(std::initializer_list<std::string_view> keys) const {
  auto v = walk(data, keys);
  if (!v) return std::nullopt;
  return YAML::Clone(*v);  // callers get a copy they may change freely
}

bool Settings::get_bool(std::initializer_list<std::string_view> keys, bool fallback) const {
  auto v = walk(data, keys);
  // A key present with a null value reads as false through yaml_truthy, not as `fallback`.
  return v ? yaml_truthy(*v) : fallback;
}

std::optional<std::string> Settings::get_text(std::initializer_list<std::string_view> keys) const {
  auto v = walk(data, keys);
  return v ? scalar_text(*v) : std::nullopt;
}

fs::path Settings::data_dir() const {
  // A blank data_dir falls back to the platform default, just as a missing one does.
  if (auto v = non_empty(get_text({"data_dir"}))) return fs::path(*v);
  return default_data_dir();
}

fs::path Settings::key_file() const { return legacy_rule(*this, "key_file", "token", LEGACY_KEY_FILE); }
fs::path Settings::upnp_conf() const { return legacy_rule(*this, "upnp_conf", "UPNP_conf.yaml", LEGACY_UPNP_CONF); }

std::string Settings::backend_host() const {
  std::string url = trim(text_or(*this, {"backend", "url"}, kDefaultBackendUrl));
  for (const char* scheme : {"https://", "http://", "wss://", "ws://"})
    if (starts_with(url, scheme)) url = url.substr(std::string_view(scheme).size());
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool Settings::backend_secure() const {
  std::string url = trim(text_or(*this, {"backend", "url"}, kDefaultBackendUrl));
  return !(starts_with(url, "http://") || starts_with(url, "ws://"));
}

bool Settings::verify_ssl() const { return get_bool({"backend", "verify_ssl"}, true); }

std::string Settings::wg_backend() const {
  // Compared in lower case; "auto" picks pivpn only off Windows and only when pivpn is found on
  // PATH.
  std::string v = to_lower(text_or(*this, {"wireguard", "backend"}, "auto"));
  if (v != "auto") return v;
  return (!is_windows() && !find_on_path("pivpn").empty()) ? "pivpn" : "native";
}

std::string Settings::wg_interface() const {
  return text_or(*this, {"wireguard", "interface"}, is_windows() ? "wg-server" : "wg0");
}

fs::path Settings::server_conf() const {
  if (auto v = non_empty(get_text({"wireguard", "server_conf"}))) return fs::path(*v);
  std::string file = wg_interface() + ".conf";
  return is_windows() ? data_dir() / file : fs::path("/etc/wireguard") / file;
}

fs::path Settings::configs_dir() const {
  if (auto v = non_empty(get_text({"wireguard", "configs_dir"}))) return fs::path(*v);
  // The pivpn backend keeps its clients in the legacy folder unless configs_dir is set.
  if (wg_backend() == "pivpn") return LEGACY_CONFIGS_DIR;
  return data_dir() / "clients";
}

std::optional<std::string> Settings::endpoint_host() const { return get_text({"wireguard", "endpoint_host"}); }
std::string Settings::client_dns() const { return text_or(*this, {"wireguard", "dns"}, kDefaultDns); }
std::string Settings::client_allowed_ips() const {
  return text_or(*this, {"wireguard", "client_allowed_ips"}, kDefaultAllowedIps);
}

int Settings::keepalive() const { return int(ranged_int(data, {"wireguard", "keepalive"}, 25, 0, 65535)); }

std::optional<YAML::Node> Settings::smtp() const {
  auto v = get({"smtp"});
  // Returned only as a mapping whose host is a non-blank scalar. Indexing happens on the clone, so
  // the settings tree is not touched.
  if (!v || !v->IsMap()) return std::nullopt;
  auto host = non_empty(scalar_text((*v)["host"]));
  if (!host) return std::nullopt;
  return *v;
}

std::string Settings::device_type() const {
  if (auto v = non_empty(get_text({"device_type"}))) return *v;
  if (wg_backend() == "pivpn") return "Zero2";
  std::string os = platform_system_name();
  return os.empty() ? "Unknown" : os;
}

// Order: the setting; then the stored file, trimmed and used when non-empty; otherwise a new
// random id is written atomically. Any std::exception along the way gives host_name_uuid(), which
// is stable from call to call but is never stored.
std::string Settings::device_id() const {
  if (auto v = non_empty(get_text({"device_id"}))) return *v;
  try {
    fs::path dir = data_dir();
    fs::path file = dir / "device_id";
    if (fs::exists(file)) {
      std::string stored = trim(read_file(file));
      if (!stored.empty()) return stored;
    }
    make_folders(dir, kSharedFolderMode);
    std::string id = random_uuid();
    write_file_atomic(file, id, kPublicMode);
    return id;
  } catch (const std::exception&) {
    return host_name_uuid();
  }
}

std::string Settings::http_url(std::string_view p) const {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(backend_secure() ? "https://" : "http://") + backend_host() + "/" + std::string(p);
}

std::string Settings::ws_url(std::string_view p) const {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(backend_secure() ? "wss://" : "ws://") + backend_host() + "/" + std::string(p);
}

std::vector<std::string> Settings::public_ip_services() const {
  auto v = get({"network", "public_ip_services"});
  std::vector<std::string> out;
  // Items that are not scalars or are blank are skipped; when none remain, the built-in list is
  // used.
  if (v && v->IsSequence())
    for (const auto& item : *v)
      if (auto t = non_empty(scalar_text(item))) out.push_back(*t);
  if (out.empty())
    out = {"https://api.ipify.org/?format=json", "https://ifconfig.me/ip", "https://icanhazip.com/"};
  return out;
}

std::string Settings::probe_host() const { return text_or(*this, {"network", "probe_host"}, "1.1.1.1"); }

int Settings::probe_port() const { return int(ranged_int(data, {"network", "probe_port"}, 53, 1, 65535)); }

int Settings::upnp_discovery_ms() const { return int(ranged_int(data, {"upnp", "discovery_ms"}, 2000, 100, 30000)); }

fs::path default_data_dir() {
  if (is_windows()) {
    const char* pd = std::getenv("PROGRAMDATA");
    // An unset or empty PROGRAMDATA falls back to the fixed path.
    return fs::path(pd && *pd ? pd : "C:\\ProgramData") / "Zelto";
  }
  if (is_mac()) return "/Library/Application Support/Zelto";
  return "/etc/zelto";
}

fs::path default_config_path() {
  const char* env = std::getenv("ZELTO_CONFIG");
  // A non-empty ZELTO_CONFIG takes precedence over the data folder.
  if (env && *env) return fs::path(env);
  return default_data_dir() / "config.yaml";
}

// Search order: PATH as given; on Windows, each PATHEXT extension, lower-case first and then as
// written; and then, on every platform, each extra folder with the bare name and with ".exe".
std::optional<fs::path> find_executable(const std::string& name, const std::vector<fs::path>& extra_folders) {
  if (auto hit = find_on_path(name); !hit.empty()) return fs::path(hit);
  if (is_windows()) {
    const char* pathext = std::getenv("PATHEXT");
    for (const auto& ext : split(pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD", ';')) {
      if (ext.empty()) continue;
      for (const auto& e : {to_lower(ext), ext})
        if (auto hit = find_on_path(name + e); !hit.empty()) return fs::path(hit);
    }
  }
  std::error_code ec;
  for (const auto& folder : extra_folders)
    for (const auto& candidate : {folder / name, folder / (name + ".exe")})
      if (fs::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace zelto
