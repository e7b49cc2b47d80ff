/*
 * Wraps systemctl for the CLI. Systemd counts as present only when systemctl is on PATH and
 * run/systemd/system exists under a root that tests can move. Unit states are asked in one batched
 * call per question, mapped to units by line order, with a per-unit exit-code fallback. Also
 * provides the root and systemd checks, the list of units to manage and their short display names.
 */
#include "cli/systemd.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "cli/cli.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/text.h"
#include "wireguard/servidor_linux.h"

namespace zelto::cli {
namespace {

// Defaults to "/". `set_system_root` changes only where `_hay_systemd` looks for the run
// directory.
std::filesystem::path& root_ref() {
  static std::filesystem::path root = "/";
  return root;
}

}  // namespace

std::filesystem::path system_root() { return root_ref(); }
void set_system_root(std::filesystem::path root) { root_ref() = std::move(root); }

SystemctlResult _systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_process(argv);
  return {r.code, std::move(r.out), std::move(r.err)};
}

bool _hay_systemd() {
  std::error_code ec;
  // Both conditions are needed: systemctl can be installed where systemd is not PID 1.
  return !find_on_path("systemctl").empty() && std::filesystem::is_directory(system_root() / "run/systemd/system", ec);
}

std::pair<bool, bool> _estado_unidad(const std::string& unit) {
  // With --quiet only the exit code matters, so each unit costs two systemctl runs.
  bool running = _systemctl({"is-active", "--quiet", unit}).code == 0;
  bool enabled = _systemctl({"is-enabled", "--quiet", unit}).code == 0;
  return {running, enabled};
}

namespace {

// systemctl prints one state per unit; is-enabled --quiet counts these as "starts with the system".
bool arranca(const std::string& state) {
  // Any other state, "disabled" or "masked" for example, counts as not starting with the system.
  return state == "enabled" || state == "enabled-runtime" || state == "static" || state == "alias" ||
         state == "indirect" || state == "generated" || state == "transient";
}

std::optional<std::vector<std::string>> estados(const std::string& question, const std::vector<std::string>& units) {
  std::vector<std::string> argv{question};
  argv.insert(argv.end(), units.begin(), units.end());
  SystemctlResult r = _systemctl(argv);
  std::vector<std::string> lines;
  for (const auto& line : split_lines(r.out))
    if (!trim(line).empty()) lines.push_back(trim(line));
  // Answers are matched to units by position, so dropped or extra lines would shift them. A count
  // mismatch therefore gives nullopt instead of a wrong mapping.
  if (lines.size() != units.size()) return std::nullopt;
  return lines;
}

}  // namespace

std::vector<std::pair<bool, bool>> _estados_unidades(const std::vector<std::string>& units) {
  auto active = estados("is-active", units);
  // is-enabled is asked only when is-active succeeded. If either batch fails, each unit falls back
  // to `_estado_unidad`, two runs per unit.
  auto enabled = active ? estados("is-enabled", units) : std::nullopt;
  std::vector<std::pair<bool, bool>> out;
  for (std::size_t i = 0; i < units.size(); ++i)
    out.push_back(active && enabled ? std::pair{(*active)[i] == "active", arranca((*enabled)[i])} : _estado_unidad(units[i]));
  return out;
}

int _exigir_systemd() {
  if (_hay_systemd()) return OK;
  std::cerr << "Aqui no manda systemd (contenedor, WSL o init distinto).\n"
            << "Arranca el agente a mano:  notify &  y  upnp &" << std::endl;
  return SIN_SYSTEMD;
}

int _exigir_root(const std::string& action) {
  if (is_windows() || ::geteuid() == 0) return OK;  // Windows has no user ids to check

  std::cerr << "Hace falta root para " << action << ". Prueba con: sudo zelto " << action << std::endl;
  return 1;
}

std::vector<std::string> _unidades(const Settings& settings) {
  std::vector<std::string> units;
  // The tunnel unit is listed only when a unit name exists and the server config file is present.
  // zelto-upnp and zelto-notify are always listed, in that order.
  if (auto tunel = wireguard::unidad_tunel(settings)) {
    std::error_code ec;
    if (std::filesystem::exists(settings.server_conf(), ec)) units.push_back(*tunel);
  }
  units.push_back("zelto-upnp");
  units.push_back("zelto-notify");
  return units;
}

std::string _nombre_unidad(const std::string& unit) {
  // "wg-quick@x" becomes "tunel" and "zelto-notify" becomes "notify". Any other name is returned
  // unchanged.
  if (starts_with(unit, "wg-quick@")) return "tunel";
  if (starts_with(unit, "zelto-")) return unit.substr(6);
  return unit;
}

}  // namespace zelto::cli
