#include "setup/setup_cli.h"

#include <exception>
#include <iostream>

#include "common/log.h"
#include "core/command_overrides.h"
#include "core/config.h"
#include "core/version.h"

namespace zelto {

void declare_setup_options(ArgumentParser& p) {
  p.add_argument({"-e", "--email"}).help("Correo de la cuenta Zelto.");
  p.add_argument({"-p", "--password"})
      .help("Contrasena. Desaconsejado: queda en el historial y la ve cualquiera con `ps`. Mejor --password-stdin o "
            "ZELTO_PASSWORD.");
  p.add_flag({"--password-stdin"}).help("Leer la contrasena de la entrada estandar, para guiones.");
  p.add_argument({"--port"}, ArgKind::Integer).default_value(51820LL).range(1, 65535).help("Puerto UDP del servidor WireGuard.");
  p.add_flag({"--replace"}).help("Trasladar el servidor desde otro equipo sin preguntar.");
  p.add_flag({"--yes", "-y"}).help("No pedir confirmaciones.");
  p.add_flag({"--no-relay"}).help("No comprobar la red ni activar el modo relay.");
  p.add_argument({"--config"}, ArgKind::Path).help("Ruta de config.yaml.");
  p.add_argument({"--backend-url"}).help("Host del backend (Zelto).");
  p.add_flag({"--no-verify-ssl"});
  p.add_version(AGENT_VERSION);
}

YAML::Node setup_overrides(const ParsedArgs& args) {
  return backend_overrides(args.text("backend_url"), args.flag("no_verify_ssl"));
}

int run_setup(const std::vector<std::string>& args) {
  ArgumentParser parser("zelto-setup", "Vincula este equipo como servidor Zelto de tu cuenta.");
  declare_setup_options(parser);
  ParseResult parsed = parser.parse(args);
  if (parsed.exit_status) return *parsed.exit_status;

  if (parsed.args.text("email").value_or("").empty()) {
    std::cerr << "Falta -e/--email. Ayuda: zelto-setup -h" << std::endl;
    return 2;
  }
  log::configure(log::Style::Setup);
  try {
    std::optional<fs::path> config;
    if (auto c = parsed.args.text("config")) config = fs::path(*c);
    Settings settings = Settings::load(config, setup_overrides(parsed.args));
    (void)settings;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "zelto-setup: la vinculacion con la cuenta todavia no esta disponible en esta version" << std::endl;
  return 1;
}

}  // namespace zelto
