/*
 * Builds and runs the `zelto` command line. declare_zelto_options fills the parser, and run_zelto
 * sends each subcommand on its way. setup skips the parser altogether; start, stop, restart,
 * enable and disable become one systemctl call over the units from _unidades; logs hands the
 * terminal to journalctl; status, unlink and desinstalar go to their own handlers. Failures print
 * a line to stderr and return a nonzero status.
 */
#include "cli/cli.h"

#include <signal.h>

#include <exception>
#include <iostream>
#include <map>
#include <optional>

#include "cli/output.h"
#include "cli/status.h"
#include "cli/systemd.h"
#include "cli/unlink.h"
#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "core/version.h"
#include "setup/setup_cli.h"

namespace zelto {
namespace {

struct ServiceAction {
  std::vector<std::string> systemctl;  // the verb, and --now for enable
  const char* descripcion;             // in "No se pudo <descripcion>: ..."
  const char* mensaje;                 // on success
};

const std::map<std::string, ServiceAction>& service_actions() {
  // The map is built once, and its keys are exactly the five service subcommands declared in
  // declare_zelto_options.
  static const std::map<std::string, ServiceAction> actions = {
      {"start", {{"start"}, "arrancar el servidor", "Servidor arrancado."}},
      {"stop", {{"stop"}, "parar el servidor", "Servidor parado."}},
      {"restart", {{"restart"}, "reiniciar el servidor", "Servidor reiniciado."}},
      {"enable", {{"enable", "--now"}, "activar el arranque automatico",
                  "El servidor arrancara con el sistema, y queda funcionando."}},
      {"disable", {{"disable"}, "desactivar el arranque automatico", "El servidor ya no arrancara con el sistema."}},
  };
  return actions;
}

// Without --config, it passes nullopt to Settings::load. Any exception is printed as "ERROR: ..."
// and turned into nullopt, and callers then return 1.
std::optional<Settings> load_settings(const ParsedArgs& args) {
  try {
    std::optional<fs::path> config;
    if (auto c = args.text("config")) config = fs::path(*c);
    return Settings::load(config);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return std::nullopt;
  }
}

int run_service_action(const std::string& command, const ServiceAction& action, const ParsedArgs& args) {
  // systemd and root are checked before the settings are read, so those two problems are reported
  // ahead of any config error.
  if (int rc = cli::_exigir_systemd()) return rc;
  if (int rc = cli::_exigir_root(command)) return rc;
  auto settings = load_settings(args);
  if (!settings) return 1;
  std::vector<std::string> argv = action.systemctl;
  // The units follow the verb; enable, for example, becomes "enable --now <unit> <unit>...".
  for (const auto& unit : cli::_unidades(*settings)) argv.push_back(unit);
  cli::SystemctlResult r = cli::_systemctl(argv);
  if (r.code != 0) {
    // The error text comes from stderr when there is any, otherwise from stdout.
    std::string output = trim(r.err);
    if (output.empty()) output = trim(r.out);
    std::cerr << "No se pudo " << action.descripcion << ": " << cli::_seguro(output) << std::endl;
    return 1;
  }
  std::cout << action.mensaje << std::endl;
  return OK;
}

// While journalctl owns the terminal, Ctrl+C ends it, not us: we then return its status.
// (A handler, unlike "ignore", is reset to the default in the child by exec.)
extern "C" void ignore_signal(int) {}

// Returns SIN_SYSTEMD when journalctl is not on PATH. Otherwise it builds a command such as
// "journalctl -n 50 -u <unit> -u <unit> -f" and returns journalctl's own status.
int run_logs(const ParsedArgs& args) {
  if (find_on_path("journalctl").empty()) {
    std::cerr << "No hay journalctl en este equipo." << std::endl;
    return SIN_SYSTEMD;
  }
  auto settings = load_settings(args);
  if (!settings) return 1;
  std::vector<std::string> argv{"journalctl", "-n", std::to_string(args.integer("lines").value_or(50))};
  for (const auto& unit : cli::_unidades(*settings)) {
    argv.push_back("-u");
    argv.push_back(unit);
  }
  if (args.flag("follow")) argv.push_back("-f");

  struct sigaction quiet {}, old_int {}, old_quit {};
  quiet.sa_handler = ignore_signal;
  sigemptyset(&quiet.sa_mask);
  // SA_RESTART lets the wait for the child carry on after a Ctrl+C instead of failing with EINTR.
  quiet.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &quiet, &old_int);
  ::sigaction(SIGQUIT, &quiet, &old_quit);
  // Flushing first makes our buffered output appear before journalctl writes to the same terminal.
  std::cout.flush();
  RunOptions options;
  options.inherit_output = true;
  RunResult r = run_process(argv, options);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  return r.code;
}

}  // namespace

void declare_zelto_options(ArgumentParser& p) {
  p.add_version(AGENT_VERSION, "show program's version number and exit");
  p.add_argument({"--config"}, ArgKind::Path).help("Ruta de config.yaml.");

  // `setup` is listed for the help; its arguments never reach this parser (see run_zelto).
  p.add_subcommand("setup", "Vincular este equipo con tu cuenta de Zelto.");
  p.add_subcommand("start", "Arrancar el servidor (tunel y agente).");
  p.add_subcommand("stop", "Pararlo.");
  p.add_subcommand("restart", "Reiniciarlo.");
  p.add_subcommand("enable", "Que el servidor arranque con el sistema (y arrancarlo ya).");
  p.add_subcommand("disable", "Que no arranque con el sistema.");
  auto& status = p.add_subcommand("status", "Como esta todo, como en la ventana de la app.");
  status.add_flag({"--quick"}).help("Sin consultar la IP publica (no toca la red).");
  status.add_flag({"--json"}).help("Todo en un objeto JSON, para guiones y monitorizacion.");
  p.add_subcommand("desinstalar");  // run by the package's removal script; not shown in the help
  auto& unlink = p.add_subcommand("unlink", "Desvincular este equipo y dejarlo limpio.");
  unlink.add_flag({"-y", "--yes"}).help("No pedir confirmacion.");
  unlink.add_argument({"-p", "--password"}).help("Contrasena (desaconsejado: queda en el historial).");
  unlink.add_flag({"--password-stdin"}).help("Leer la contrasena de la entrada estandar.");
  auto& logs = p.add_subcommand("logs", "El registro del agente.");
  logs.add_flag({"-f", "--follow"}).help("Seguir en vivo.");
  logs.add_argument({"-n", "--lines"}, ArgKind::Integer).default_value(50LL).range(0, 1000000).help("Cuantas lineas.");
}

int run_zelto(const std::vector<std::string>& args) {
  // setup is checked before any parsing, so all of its arguments reach run_setup untouched.
  if (!args.empty() && args.front() == "setup")
    return run_setup(std::vector<std::string>(args.begin() + 1, args.end()));

  // The person reads our own lines; the libraries' progress notes would only clutter them.
  log::set_stderr_level(log::Level::Warning);
  ArgumentParser parser("zelto", "El servidor Zelto de este equipo, desde la linea de comandos.");
  declare_zelto_options(parser);
  ParseResult parsed = parser.parse(args);
  // Set when the parser has already answered, as with help, version or a usage error, and that
  // status is returned as is.
  if (parsed.exit_status) return *parsed.exit_status;

  const std::string& command = parsed.args.subcommand();
  // setup can only get here when it follows other options, such as "--config x setup", and it then
  // only prints the help.
  if (command.empty() || command == "setup") {
    std::cout << parser.help_text() << std::flush;
    return OK;
  }
  if (auto it = service_actions().find(command); it != service_actions().end())
    return run_service_action(command, it->second, parsed.args);
  if (command == "logs") return run_logs(parsed.args);
  if (command == "status") {
    cli::StatusOptions options;
    options.quick = parsed.args.flag("quick");
    options.json = parsed.args.flag("json");
    if (auto c = parsed.args.text("config")) options.config = fs::path(*c);
    return cli::cmd_status(options);
  }
  // unlink and desinstalar receive the raw arguments, not the parsed ones.
  if (command == "unlink") return cmd_unlink(args);
  if (command == "desinstalar") return cmd_desinstalar(args);
  return OK;  // every subcommand is handled above
}

}  // namespace zelto
