/*
 * Checks and opens an inbound port on whichever firewall tool the machine has: netsh on Windows,
 * otherwise ufw, otherwise firewall-cmd, and none on macOS. backend picks the tool and check asks
 * it whether the port passes. allow checks first and adds a rule only when the firewall is active
 * and the port is closed. describe renders a Result's code and parameters as a Spanish message
 * from TEXTOS. Tool failures come back as short detail text cut by characters, not bytes.
 */
#include "network/firewall.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "common/platform.h"
#include "common/text.h"
#include "core/config.h"
#include "network/run_tool.h"

namespace zelto::firewall {
namespace {

constexpr size_t DETAIL_CHARS = 200;
constexpr size_t RELOAD_DETAIL_CHARS = 150;

// Patterns keyed by Result code; each name in braces is a Result field that describe fills in, and
// a code not listed here falls back to OTHER_TEXT.
const std::map<std::string, std::string> TEXTOS = {
    {"none", "No hay cortafuegos que gestionar en este equipo."},
    {"already", "El puerto {port}/{proto} ya estaba abierto en el cortafuegos."},
    {"inactive", "El cortafuegos no esta activo: no hay nada que abrir."},
    {"opened", "Puerto {port}/{proto} abierto en el cortafuegos ({backend})."},
    {"failed", "No se pudo abrir el puerto {port}/{proto} en el cortafuegos: {error}"},
};
const char* const OTHER_TEXT = "Cortafuegos: {code}";

// The first `n` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a byte that does not start with the bits 10 begins a character, so a multi-byte
    // character is never split: cutting "ñab" at 2 keeps "ña", which is three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string detail(const RunResult& r, size_t limit = DETAIL_CHARS) {
  // Error output is preferred; standard output is used only when the error output is blank.
  std::string text = trim(r.err);
  if (text.empty()) text = trim(r.out);
  return first_chars(text, limit);
}

std::string port_spec(int port, const std::string& proto) { return std::to_string(port) + "/" + proto; }

// True when `line` names exactly this port/protocol: 1820/udp is not 51820/udp.
bool names_port(const std::string& line, const std::string& port_proto) {
  // A match counts only when no digit comes right before it. Example: looking for 1820/udp in
  // "51820/udp ALLOW" finds it after a 5 and rejects it, so the result is false.
  for (size_t at = line.find(port_proto); at != std::string::npos; at = line.find(port_proto, at + 1)) {
    if (at == 0 || !std::isdigit(static_cast<unsigned char>(line[at - 1]))) return true;
  }
  return false;
}

std::string ufw_check(int port, const std::string& proto) {
  RunResult status = run_tool({"ufw", "status"});
  // A failed status call, or output without "Status: active", means there is no active firewall.
  if (!status.ok() || status.out.find("Status: active") == std::string::npos) return NO_FIREWALL;
  // One listing answers both questions (active, and whether the port passes).
  std::string port_proto = port_spec(port, proto);
  // ALLOW is matched in any case, anywhere on a line that names the port.
  for (const auto& line : split_lines(status.out))
    if (names_port(line, port_proto) && to_upper(line).find("ALLOW") != std::string::npos) return OPEN;
  return CLOSED;
}

std::string firewalld_check(int port, const std::string& proto) {
  // A non-zero exit from the state query counts as no firewall.
  if (run_tool({"firewall-cmd", "--state"}).code != 0) return NO_FIREWALL;
  return run_tool({"firewall-cmd", "--query-port=" + port_spec(port, proto)}).code == 0 ? OPEN : CLOSED;
}

std::string windows_check(int port, const std::string& proto) {
  // Only the presence of a rule with this name is checked; the rule's settings are not read.
  RunResult r = run_tool({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + windows_rule_name(port, proto)});
  return r.code == 0 ? OPEN : CLOSED;
}

// The failure detail, or none when the rule is in place.
std::optional<std::string> add_rule(const std::string& kind, int port, const std::string& proto) {
  if (kind == KIND_WINDOWS) {
    RunResult r = run_tool({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + windows_rule_name(port, proto),
                            "dir=in", "action=allow", "protocol=" + to_upper(proto), "localport=" + std::to_string(port)});
    if (r.code != 0) return detail(r);
    return std::nullopt;
  }
  if (kind == KIND_UFW) {
    RunResult r = run_tool({"ufw", "allow", port_spec(port, proto), "comment", RULE_NAME});
    if (r.code != 0) return detail(r);
    return std::nullopt;
  }
  // Any tool other than Windows or ufw is handled as firewalld. The rule is added permanently and
  // then reloaded so it takes effect now; a failed reload is reported as a failure even though the
  // rule was stored.
  RunResult added = run_tool({"firewall-cmd", "--permanent", "--add-port=" + port_spec(port, proto)});
  if (added.code != 0) return detail(added);
  RunResult reload = run_tool({"firewall-cmd", "--reload"});
  if (reload.code != 0) return fmt::format("regla añadida pero recargar falló: {}", detail(reload, RELOAD_DETAIL_CHARS));
  return std::nullopt;
}

}  // namespace

std::string windows_rule_name(int port, const std::string& proto) {
  return fmt::format("{} ({} {})", RULE_NAME, to_upper(proto), port);
}

std::optional<std::string> backend() {
  // Windows comes first, then macOS with no managed tool, then ufw ahead of firewall-cmd when both
  // are installed.
  if (is_windows()) return std::string(KIND_WINDOWS);
  if (is_mac()) return std::nullopt;
  if (find_executable("ufw")) return std::string(KIND_UFW);
  if (find_executable("firewall-cmd")) return std::string(KIND_FIREWALLD);
  return std::nullopt;
}

std::string check(int port, const std::string& proto) {
  try {
    auto kind = backend();
    if (!kind) return NO_FIREWALL;
    if (*kind == KIND_WINDOWS) return windows_check(port, proto);
    if (*kind == KIND_UFW) return ufw_check(port, proto);
    return firewalld_check(port, proto);
  } catch (...) {
    // Any exception, even one not derived from std::exception, makes the port count as closed, so
    // allow then tries to add the rule.
    return CLOSED;
  }
}

Result allow(int port, const std::string& proto) {
  Result result;
  result.params.port = port;
  result.params.proto = proto;
  auto kind = backend();
  // Result codes: none without a tool, already when the port is open, inactive when the firewall
  // is not running, failed with the tool's detail, and opened with changed set and the backend
  // recorded.
  if (!kind) {
    result.code = "none";
    return result;
  }
  std::string state = check(port, proto);
  if (state == OPEN) {
    result.code = "already";
    return result;
  }
  if (state == NO_FIREWALL) {
    result.code = "inactive";
    return result;
  }
  std::optional<std::string> failure;
  try {
    failure = add_rule(*kind, port, proto);
  } catch (const std::exception& e) {
    // An exception's text is cut to the same length as tool output.
    failure = first_chars(e.what(), DETAIL_CHARS);
  }
  if (failure) {
    result.code = "failed";
    result.params.error = *failure;
    return result;
  }
  result.changed = true;
  result.code = "opened";
  result.params.backend = *kind;
  return result;
}

std::string describe(const Result& result) {
  auto it = TEXTOS.find(result.code);
  const std::string& pattern = it != TEXTOS.end() ? it->second : std::string(OTHER_TEXT);
  const std::map<std::string, std::string> fields = {
      {"code", result.code},
      {"port", std::to_string(result.params.port)},
      {"proto", result.params.proto},
      {"backend", result.params.backend.value_or("")},
      {"error", result.params.error.value_or("")},
  };
  // One pass, so that a tool's message holding braces stays as it is.
  std::string out;
  // A {name} found in fields is replaced and skipped past; an unknown name or a lone brace is
  // copied as it is. Since the output is never scanned again, an error text holding "{port}" stays
  // literal.
  for (size_t i = 0; i < pattern.size();) {
    size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
    if (close != std::string::npos) {
      if (auto f = fields.find(pattern.substr(i + 1, close - i - 1)); f != fields.end()) {
        out += f->second;
        i = close + 1;
        continue;
      }
    }
    out += pattern[i++];
  }
  return out;
}

}  // namespace zelto::firewall
