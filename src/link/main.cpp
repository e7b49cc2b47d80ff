#include "link/main.h"

#include <exception>
#include <iostream>

#include "common/log.h"
#include "core/command_overrides.h"
#include "core/config.h"
#include "core/version.h"

namespace zelto {

void declare_notify_options(ArgumentParser& p) {
  p.add_argument({"-t", "--token"}).help("Token del dispositivo (Zelto.token).");
  p.add_argument({"-e", "--email"}).help("Correo del usuario propietario.");
  p.add_argument({"--ws-token"}).help("Token ya cifrado por el backend (evita necesitar la clave local).");
  p.add_argument({"--key-file"}, ArgKind::Path).help("Fichero con la clave compartida (por defecto el de config.yaml).");
  p.add_argument({"--config"}, ArgKind::Path).help("Ruta de config.yaml.");
  p.add_argument({"--backend-url"}).help("Host del backend (Zelto).");
  p.add_flag({"--no-verify-ssl"}).help("No verificar el certificado TLS (solo pruebas).");
  p.add_version(AGENT_VERSION, "Version del paquete.");
}

YAML::Node notify_overrides(const ParsedArgs& args) {
  YAML::Node overrides = backend_overrides(args.text("backend_url"), args.flag("no_verify_ssl"));
  if (auto key_file = args.text("key_file")) overrides["key_file"] = *key_file;
  return overrides;
}

int run_notify(const std::vector<std::string>& args) {
  ArgumentParser parser("notify", "Conecta este servidor VPN con Zelto (estado y ordenes).");
  declare_notify_options(parser);
  ParseResult parsed = parser.parse(args);
  if (parsed.exit_status) return *parsed.exit_status;

  log::configure(log::Style::Service);
  try {
    std::optional<fs::path> config;
    if (auto c = parsed.args.text("config")) config = fs::path(*c);
    Settings settings = Settings::load(config, notify_overrides(parsed.args));
    (void)settings;
  } catch (const std::exception& e) {
    std::cerr << "notify: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "notify: la conexion con Zelto (canales de estado y ordenes) todavia no esta disponible en esta version"
            << std::endl;
  return 1;
}

}  // namespace zelto
