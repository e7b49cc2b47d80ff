/*
 * Implements the unlink and uninstall subcommands and the forced retirement used when the backend
 * rejects the machine. All three run the same steps: stop and disable the units, release the
 * router port, then `_limpiar_local` takes down the relay tunnel, removes every WireGuard client
 * and deletes the account files. `cmd_unlink` first checks root, credentials, confirmation, the
 * password and a backend login, and tells the backend before cleaning. `cmd_desinstalar` skips
 * every check, then also deletes the WireGuard server and the data folder. `retirar_equipo` stops
 * the units last and ends the process itself.
 */
#include "cli/unlink.h"

#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>

#include "cli/cli.h"
#include "cli/output.h"
#include "cli/status.h"
#include "cli/systemd.h"
#include "common/log.h"
#include "common/text.h"
#include "relay/relay.h"
#include "setup/agent_files.h"
#include "setup/backend_client.h"
#include "setup/prompt.h"
#include "upnp/upnp.h"
#include "wireguard/servidor_linux.h"

namespace zelto {

namespace fs = std::filesystem;

namespace {

// The files of this account that a machine must not keep once it stops serving it.
const char* const ARCHIVOS_DE_LA_CUENTA[] = {"agent.yaml", "relay.key", "relay.key.owner", "wg-relay.conf", "relay.json",
                                             "estado.json"};

// When the parser set an exit status it has already written its error, help or version text, so
// the caller only turns the empty result into exit code 2.
std::optional<ParsedArgs> parse_zelto(const std::vector<std::string>& args) {
  ArgumentParser parser("zelto", "El servidor Zelto de este equipo, desde la linea de comandos.");
  declare_zelto_options(parser);
  ParseResult parsed = parser.parse(args);
  if (parsed.exit_status) return std::nullopt;
  return parsed.args;
}

// With no --config the empty optional lets `Settings::load` fall back to its own default location.
std::optional<fs::path> config_path(const ParsedArgs& args) {
  if (auto c = args.text("config")) return fs::path(*c);
  return std::nullopt;
}

// Any failure to load the credentials, whatever its cause, is treated as "not linked", which
// `cmd_unlink` reports as SIN_VINCULAR.
std::optional<YAML::Node> credenciales(const Settings& settings) {
  try {
    return load_agent_credentials(settings);
  } catch (...) {
    return std::nullopt;
  }
}

// Dereferences `creds`, so it must hold a value; `cmd_unlink` checks that first. A missing,
// non-scalar or empty "email", or a failed conversion, gives "?".
std::string email_de(const std::optional<YAML::Node>& creds) {
  try {
    YAML::Node n = (*creds)["email"];
    if (n && n.IsScalar() && !n.as<std::string>().empty()) return n.as<std::string>();
  } catch (const std::exception&) {
  }
  return "?";
}

// One systemctl run stops and disables every unit `_unidades` lists; its result is not checked, so
// a failure here does not stop the cleanup.
void parar_unidades(const Settings& settings) {
  std::vector<std::string> argv{"disable", "--now"};
  for (const auto& unit : cli::_unidades(settings)) argv.push_back(unit);
  cli::_systemctl(argv);
}

// Trims and lower-cases first, so " SI " counts as yes. An empty answer is a no, which matches the
// [s/N] default.
bool es_si(const std::string& answer) {
  const std::string a = to_lower(trim(answer));
  return a == "s" || a == "si" || a == "y" || a == "yes";
}

}  // namespace

// Example: "/etc/zelto" iterates as "/", "etc", "zelto", which is 3 elements and more than 2, so
// it may be deleted. "/zelto" gives only 2 and is refused. A canonical path that keeps a trailing
// slash has an empty filename, so its parent is tested instead. Resolution errors from either call
// refuse the deletion.
bool _carpeta_borrable(const fs::path& data_dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return false;
  if (!real.has_filename() && real.has_relative_path()) real = real.parent_path();  // "/etc/zelto/"
  if (!real.has_filename() || to_lower(real.filename().string()) != "zelto") return false;
  return std::distance(real.begin(), real.end()) > 2;
}

// Returns at most one line, and none when there is no UPnP config or nothing was released. A
// thrown error becomes a warning line so callers carry on cleaning.
std::vector<std::string> _soltar_puertos_router(const Settings& settings) {
  const fs::path conf = settings.upnp_conf();
  std::error_code ec;
  if (!fs::exists(conf, ec)) return {};
  try {
    ReleaseResult r = release_ports(conf, settings);
    if (r.released.empty()) return {};
    return {"Puerto del router liberado (" + join(r.released, ", ") + ")."};
  } catch (const std::exception& e) {
    return {std::string("AVISO: no se pudo soltar el puerto del router: ") + e.what()};
  }
}

// Best effort throughout: each step catches and logs its own failure so later steps still run.
// Returns how many clients `remove_client` reported as removed. Without a backend the tunnel is
// still disabled, but no client can be removed.
int _limpiar_local(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend) {
  if (!backend) {
    try {
      backend = wireguard::get_backend(settings);
    } catch (const std::exception& e) {
      log::debug("sin backend de WireGuard para limpiar: {}", e.what());
    }
  }
  try {
    RelayTunnel(settings, backend).disable();
  } catch (const std::exception& e) {
    log::debug("no se pudo bajar el tunel del relay: {}", e.what());
  }
  int removed = 0;
  if (backend) {
    std::vector<std::string> names;
    try {
      names = backend->list_clients();
    } catch (const std::exception& e) {
      log::debug("no se pudo listar los clientes: {}", e.what());
    }
    for (const auto& name : names) {
      try {
        if (backend->remove_client(name)) ++removed;
      } catch (const std::exception& e) {
        log::debug("no se pudo borrar el cliente {}: {}", name, e.what());
      }
    }
  }
  // Each removal passes an error_code, so a file that is already gone is silently skipped.
  for (const char* file : ARCHIVOS_DE_LA_CUENTA) {
    std::error_code ec;
    fs::remove(settings.data_dir() / file, ec);
  }
  return removed;
}

void retirar_equipo(const Settings& settings, std::shared_ptr<wireguard::WireGuardBackend> backend) {
  for (const auto& line : _soltar_puertos_router(settings)) log::warning("{}", line);
  int n = _limpiar_local(settings, std::move(backend));
  log::warning("Equipo retirado: borradas las credenciales y {} cliente(s). Para volver a usarlo: sudo zelto setup -e {}",
               n, cli::EMAIL_EJEMPLO);
  // Last, because stopping zelto-notify stops this very process; out of the system start, an
  // agent that the backend would reject again is not started after every reboot.
  if (cli::_hay_systemd()) parar_unidades(settings);
  // `_exit` skips normal exit processing, so both streams are flushed by hand or the buffered
  // messages would be lost.
  std::cout.flush();
  std::cerr.flush();
  ::_exit(0);
}

// Nothing destructive happens until confirmation, the password and the login are done. A
// SetupError from creating the client or logging in aborts with nothing touched. Any other
// exception is only recorded in `fallo` and the local cleanup still runs.
int cmd_unlink(const std::vector<std::string>& args) {
  auto parsed = parse_zelto(args);
  if (!parsed) return 2;
  if (int rc = cli::_exigir_root("unlink")) return rc;
  std::optional<Settings> settings;
  try {
    settings = Settings::load(config_path(*parsed));
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << cli::_seguro(e.what()) << std::endl;
    return 1;
  }
  auto creds = credenciales(*settings);
  if (!creds) {
    std::cout << "Este equipo no esta vinculado a ninguna cuenta: no hay nada que desvincular." << std::endl;
    return SIN_VINCULAR;
  }
  const std::string email = email_de(creds);
  std::cout << "Se va a desvincular este equipo de " << cli::_seguro(email) << ":\n"
            << "  - se para el servidor VPN y sus clientes dejan de conectar\n"
            << "  - se suelta su puerto del router y del relay\n"
            << "  - se borran sus credenciales y las claves de sus clientes\n"
            << "  - deja de arrancar con el sistema\n";
  // --yes skips the prompt; any answer `es_si` rejects cancels the command with status 1.
  if (!parsed->flag("yes")) {
    std::cout << "Desvincular este equipo? [s/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (!es_si(answer)) {
      std::cout << "Cancelado: no se ha tocado nada." << std::endl;
      return 1;
    }
  }
  // Flushes so everything shown so far is out before `_password` runs.
  std::cout.flush();

  std::string password;
  try {
    password = _password(*parsed);
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << cli::_seguro(e.what()) << " No se ha tocado nada." << std::endl;
    return 1;
  }
  std::optional<std::string> fallo;  // why the backend could not be told
  std::optional<BackendClient> client;
  try {
    client.emplace(*settings);
    client->login(email, password);
  } catch (const SetupError& e) {
    std::cerr << "ERROR: " << cli::_seguro(e.what()) << " No se ha tocado nada." << std::endl;
    return 1;
  } catch (const std::exception& e) {
    fallo = e.what();
    client.reset();
  }

  if (cli::_hay_systemd()) {
    parar_unidades(*settings);
    std::cout << "Servidor parado y fuera del arranque." << std::endl;
  }
  for (const auto& line : _soltar_puertos_router(*settings)) std::cout << cli::_seguro(line) << std::endl;
  // Unregistering is tried only when the login succeeded; its failure is recorded the same way as
  // a login failure, and the warning below covers both.
  if (client) {
    try {
      client->unregister(settings->device_id());
      std::cout << "Equipo desvinculado de Zelto." << std::endl;
    } catch (const std::exception& e) {
      fallo = e.what();
    }
  }
  if (fallo) {
    std::cout << "AVISO: no se pudo avisar a Zelto (" << cli::_seguro(*fallo) << "). Este equipo se limpia igual;\n"
              << "       el servidor se podra trasladar a otro equipo desde alli." << std::endl;
  }
  int n = _limpiar_local(*settings);
  std::cout << "Borradas las credenciales y " << n << " cliente(s) de este equipo.\n"
            << "\nPara volver a usarlo como servidor:  sudo zelto setup -e " << cli::EMAIL_EJEMPLO << std::endl;
  return OK;
}

// No root check and no confirmation here. If the settings fail to load, the default-constructed
// Settings are used, so the cleanup targets the default locations.
int cmd_desinstalar(const std::vector<std::string>& args) {
  auto parsed = parse_zelto(args);
  if (!parsed) return 2;
  Settings settings;
  try {
    settings = Settings::load(config_path(*parsed));
  } catch (const std::exception& e) {
    // The package is going away whatever happens: clean what the defaults point at.
    std::cerr << "AVISO: " << cli::_seguro(e.what()) << std::endl;
  }
  if (cli::_hay_systemd()) parar_unidades(settings);  // the list still has the tunnel unit
  for (const auto& line : _soltar_puertos_router(settings)) std::cout << cli::_seguro(line) << std::endl;
  _limpiar_local(settings);
  if (wireguard::borrar_servidor_si_es_nuestro(settings)) std::cout << "Servidor WireGuard de Zelto borrado." << std::endl;
  const fs::path data = settings.data_dir();
  if (_carpeta_borrable(data)) {
    std::error_code ec;
    // Deletes the resolved path, so when the data folder is a link its target folder is what gets
    // removed.
    fs::remove_all(fs::weakly_canonical(fs::absolute(data, ec), ec), ec);
  }
  std::cout << "Zelto Server desinstalado: no queda nada en este equipo." << std::endl;
  return OK;
}

}  // namespace zelto
