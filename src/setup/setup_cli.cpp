/*
 * Implements zelto-setup. run_setup checks the options, loads Settings, checks connectivity and
 * gets a password, then hands over to link_this_machine. That function logs in, creates the
 * WireGuard server if it is missing, and fetches the provisioning record. Depending on the
 * record's state, it registers or moves this device, writes the agent files, optionally sets the
 * connection mode and syncs the clients. A refusal by the user travels as a thrown Stop, and
 * run_setup maps each exception type to a message and an exit status.
 */
#include "setup/setup_cli.h"

#include <exception>
#include <iostream>

#include "common/atomic_file.h"
#include "common/log.h"
#include "core/command_overrides.h"
#include "core/config.h"
#include "core/version.h"
#include "link/notify.h"
#include "link/zelto_manager.h"
#include "network/netutil.h"
#include "setup/agent_files.h"
#include "setup/backend_client.h"
#include "setup/connection_mode.h"
#include "setup/prompt.h"
#include "setup/shown_text.h"
#include "wireguard/conf.h"
#include "wireguard/keys.h"
#include "wireguard/servidor_linux.h"

namespace zelto {

using nlohmann::json;

namespace {

// A text member of a hostile record, made safe to print; none when absent, empty or not text.
std::optional<std::string> shown_member(const json& record, const char* key) {
  // A device value that is not an object gives none for every key.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  std::string shown = shown_text(it->get<std::string>());
  // A text made only of blanks and control characters is empty after shown_text, so it counts as
  // absent.
  if (shown.empty()) return std::nullopt;
  return shown;
}

// Only JSON integers count; a float or a text gives the fallback.
long long integer_member(const json& record, const char* key, long long fallback) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

// The public key of the existing server, or none on any failure.
std::optional<std::string> server_public_key(const Settings& settings) {
  try {
    fs::path conf = settings.server_conf();
    if (!fs::exists(conf)) return std::nullopt;
    // A config without a PrivateKey, or with an empty one, gives none, as does any read, parse or
    // key error caught below.
    auto priv = wireguard::parse(read_file(conf)).get("PrivateKey");
    if (!priv || priv->empty()) return std::nullopt;
    return wireguard::pubkey(*priv);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The account's client names; none when the record sends no list.
std::optional<std::vector<std::string>> client_names(const json& record) {
  auto it = record.find("clients");
  if (it == record.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> names;
  // Non-text entries keep their JSON dump, so 5 becomes "5" and the list keeps its length.
  for (const auto& n : *it) names.push_back(n.is_string() ? n.get<std::string>() : n.dump());
  return names;
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) std::cout << l << std::endl;
}

// The outcome of asking the person: go on, or stop with this status.
struct Stop {
  // Thrown rather than returned, so a refusal unwinds from inside link_this_machine; run_setup
  // returns this status.
  int status;
};

// Steps 8 to 17 once the password is known; throws SetupError, TransportError, Stop or others.
int link_this_machine(const Settings& settings, const ParsedArgs& args, const std::string& email,
                      const std::string& password) {
  // The option has a default, and run_setup has already checked 1..65535, so the dereference and
  // the int cast keep the value.
  int port = int(*args.integer("port"));
  bool yes = args.flag("yes");
  BackendClient client(settings);
  // Login comes first because every later backend call goes through this client's session.
  client.login(email, password);
  std::cout << "Sesion iniciada como " << shown_text(email) << "." << std::endl;

  // The server is created before its key is read, so a fresh machine sends its new public key with
  // the registration.
  print_lines(wireguard::crear_servidor_si_falta(settings, port));
  auto backend = wireguard::get_backend(settings);
  std::optional<std::string> public_key = server_public_key(settings);

  json record = client.provisioning(settings.device_id(), port);
  auto state = record.find("state");
  // Shown as JSON when it is not text: an absent state reads like a null one.
  std::string state_text = state == record.end() ? "null" : state->is_string() ? state->get<std::string>() : state->dump();
  if (state_text == "new") {
    std::cout << "Servidor '" << shown_member(record, "vpn_name").value_or("Zelto")
              << "' todavia no esta en marcha en ningun equipo." << std::endl;
    // --yes answers for the person; a refusal exits with status 1 before anything is registered or
    // written.
    if (!_confirm("Registrar ESTE equipo como tu servidor Zelto?", yes)) throw Stop{1};
    // The registration answer replaces the record, so the files and credentials below come from
    // it.
    record = client.register_device(json(device_payload(settings, port, false, public_key)));
  } else if (state_text == "other_device") {
    auto device = record.find("device");
    std::cout << "AVISO: el servidor ya esta instalado en "
              << describe_device(device == record.end() ? json::object() : *device) << std::endl;
    std::cout << "Si continuas, ese equipo dejara de funcionar y los " << integer_member(record, "clients_count", 0)
              << " clientes tendran que descargar de nuevo su configuracion." << std::endl;
    // --replace skips the question for the move; --yes also skips it through _confirm.
    if (!args.flag("replace") && !_confirm("Trasladar el servidor a ESTE equipo?", yes)) throw Stop{1};
    record = client.register_device(json(device_payload(settings, port, true, public_key)));
  } else if (state_text != "ready") {
    throw SetupError("Estado desconocido: " + shown_text(state_text));
  }

  // Only the "ready" state reaches here with the record as first fetched.
  fs::path agent = write_agent_files(settings, record);
  std::cout << "Credenciales del agente guardadas en " << agent.string() << std::endl;
  std::cout << "Puertos UPnP guardados en " << settings.upnp_conf().string() << std::endl;

  // --no-relay skips the coordinator and also the firewall step it contains.
  if (!args.flag("no_relay")) {
    std::cout << "\nComprobando si tu conexion admite conexiones entrantes..." << std::endl;
    print_lines(setup_connection_mode(settings, backend, client, record));
  }

  // write_agent_files has checked that the three credentials are texts.
  NotifyContext ctx{.settings = settings,
                    .device_token = record["device_token"].get<std::string>(),
                    .email = record["email"].get<std::string>(),
                    .ws_token = record["ws_token"].get<std::string>(),
                    .backend = backend};
  auto vpn_name = record.find("vpn_name");
  // A non-text vpn_name becomes empty, and a missing clients list passes none to sync_clients.
  print_lines(sync_clients(ctx, client_names(record),
                           vpn_name != record.end() && vpn_name->is_string() ? vpn_name->get<std::string>() : ""));

  std::cout << "\nListo. Arranca el servidor, y que lo haga tambien al encender:\n  sudo zelto enable" << std::endl;
  return 0;
}

}  // namespace

void declare_setup_options(ArgumentParser& p) {
  p.add_argument({"-e", "--email"}).help("Correo de la cuenta Zelto.");
  p.add_argument({"-p", "--password"})
      .help("Contrasena. Desaconsejado: queda en el historial y la ve cualquiera con `ps`. Mejor --password-stdin o "
            "ZELTO_PASSWORD.");
  p.add_flag({"--password-stdin"}).help("Leer la contrasena de la entrada estandar, para guiones.");
  // The same range is checked again in run_setup.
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

std::string describe_device(const json& device) {
  // For example, {"device_name":"nas"} with no label gives "nas (ultima conexion: nunca)".
  std::string label = shown_member(device, "label").value_or(shown_member(device, "device_name").value_or("otro equipo"));
  std::string last = shown_member(device, "last_connection").value_or("nunca");
  return label + " (ultima conexion: " + last + ")";
}

int run_setup(const std::vector<std::string>& args) {
  ArgumentParser parser("zelto-setup", "Vincula este equipo como servidor Zelto de tu cuenta.");
  declare_setup_options(parser);
  ParseResult parsed = parser.parse(args);
  if (parsed.exit_status) return *parsed.exit_status;
  long long port = *parsed.args.integer("port");
  // A port outside 1..65535 prints usage in the parser's error style and exits with status 2.
  if (port < 1 || port > 65535) {
    std::cerr << parser.usage() << parser.prog() << ": error: argument --port: not a UDP port: " << port << std::endl;
    return 2;
  }

  std::string email = parsed.args.text("email").value_or("");
  if (email.empty()) {
    std::cerr << "Falta -e/--email. Ayuda: zelto-setup -h" << std::endl;
    return 2;
  }
  // Logging switches to the setup style only once the arguments are known to be usable.
  log::configure(log::Style::Setup);
  std::optional<Settings> settings;
  try {
    std::optional<fs::path> config;
    if (auto c = parsed.args.text("config")) config = fs::path(*c);
    settings = Settings::load(config, setup_overrides(parsed.args));
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  // Checked before the password is asked for, so an offline machine never prompts.
  if (!there_is_connection(*settings)) {
    std::cerr << "Sin conexion a Internet." << std::endl;
    return 1;
  }
  std::string password = _password(parsed.args);
  // An empty password from any source is refused with status 2 before any backend call.
  if (password.empty()) {
    std::cerr << "Contrasena vacia." << std::endl;
    return 2;
  }
  try {
    // Stop returns its own status; every other caught exception prints a message and falls through
    // to status 1.
    return link_this_machine(*settings, parsed.args, email, password);
  } catch (const Stop& stop) {
    return stop.status;
  } catch (const SetupError& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
  } catch (const TransportError& e) {
    std::cerr << "ERROR de red: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace zelto
