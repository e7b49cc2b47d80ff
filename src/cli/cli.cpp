#include "cli/cli.h"

#include <iostream>

#include "core/version.h"
#include "setup/setup_cli.h"

namespace zelto {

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
  if (!args.empty() && args.front() == "setup")
    return run_setup(std::vector<std::string>(args.begin() + 1, args.end()));

  ArgumentParser parser("zelto", "El servidor Zelto de este equipo, desde la linea de comandos.");
  declare_zelto_options(parser);
  ParseResult parsed = parser.parse(args);
  if (parsed.exit_status) return *parsed.exit_status;

  const std::string& command = parsed.args.subcommand();
  if (command.empty() || command == "setup") {
    std::cout << parser.help_text() << std::flush;
    return OK;
  }
  std::cerr << "zelto: la orden '" << command << "' todavia no esta disponible en esta version" << std::endl;
  return 1;
}

}  // namespace zelto
