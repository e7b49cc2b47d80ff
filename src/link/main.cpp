/*
 * Runs the notify program: it parses the options and loads the settings with the overrides those
 * options ask for. It takes the agent's credentials from the options, the environment or
 * agent.yaml, and builds the shared context. It then hooks a relay coordinator into that context,
 * adopts any relay the machine already serves, and starts the relay service beside the notify
 * service. It returns 2 when credentials are missing, 1 when setup or the service fails, and 0
 * otherwise. Once the notify service ends, the relay service is stopped.
 */
#include "link/main.h"

#include <malloc.h>

#include <csignal>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "cli/unlink.h"
#include "common/log.h"
#include "core/command_overrides.h"
#include "core/config.h"
#include "core/version.h"
#include "link/notify_service.h"
#include "relay/relay_mode.h"
#include "setup/agent_files.h"
#include "upnp/upnp.h"

namespace zelto {

namespace {

constexpr const char* MISSING_CREDENTIALS =
    "Faltan las credenciales del agente: usa -t/-e, ZELTO_TOKEN/ZELTO_EMAIL o ejecuta antes 'zelto-setup'. "
    "Ayuda: notify -h";

struct Credentials {
  std::optional<std::string> token, email, ws_token;
};

// An empty string counts as absent, so an empty -t value or an empty YAML value falls through to
// the next source.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// An unset variable and a variable set to the empty string both give nothing.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

// Missing keys, nulls and non-scalar values (lists, maps) give nothing, so as<std::string> is only
// reached for scalars.
std::optional<std::string> yaml_text(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v || v.IsNull() || !v.IsScalar()) return std::nullopt;
  return non_empty(v.as<std::string>());
}

// Options first, then the environment for what they left empty, then agent.yaml when a value
// is still missing (and then both values from it).
Credentials gather_credentials(const ParsedArgs& args, const Settings& settings) {
  Credentials c{non_empty(args.text("token")), non_empty(args.text("email")), non_empty(args.text("ws_token"))};
  if (!c.token) c.token = env_value("ZELTO_TOKEN");
  if (!c.email) c.email = env_value("ZELTO_EMAIL");
  // When either value is still missing, both are overwritten from agent.yaml. For example, with -t
  // given but no -e and no ZELTO_EMAIL, the token from -t is replaced by device_token, or by
  // nothing when the file lacks that key. When agent.yaml cannot be loaded, the values found so
  // far stay.
  if (!c.token || !c.email) {
    if (auto agent = load_agent_credentials(settings)) {
      c.token = yaml_text(*agent, "device_token");
      c.email = yaml_text(*agent, "email");
      if (!c.ws_token) c.ws_token = yaml_text(*agent, "ws_token");
    }
  }
  return c;
}

}  // namespace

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

// Starts from the backend overrides and adds key_file only when --key-file was given.
YAML::Node notify_overrides(const ParsedArgs& args) {
  YAML::Node overrides = backend_overrides(args.text("backend_url"), args.flag("no_verify_ssl"));
  if (auto key_file = args.text("key_file")) overrides["key_file"] = *key_file;
  return overrides;
}

int run_notify(const std::vector<std::string>& args) {
  ArgumentParser parser("notify", "Conecta este servidor VPN con Zelto (estado y ordenes).");
  declare_notify_options(parser);
  ParseResult parsed = parser.parse(args);
  // When the parser yields an exit status, the program ends with it before any setup or logging is
  // configured.
  if (parsed.exit_status) return *parsed.exit_status;

  // One malloc arena per worker thread would multiply the resident size of a small daemon.
  ::mallopt(M_ARENA_MAX, 2);
  log::configure(log::Style::Service);

  // Declared outside the try block so the context outlives setup; any exception from loading
  // settings or building the context ends the program with status 1.
  std::shared_ptr<NotifyContext> ctx;
  try {
    std::optional<fs::path> config;
    if (auto c = parsed.args.text("config")) config = fs::path(*c);
    Settings settings = Settings::load(config, notify_overrides(parsed.args));
    Credentials creds = gather_credentials(parsed.args, settings);
    // Status 2 marks missing credentials apart from the other setup failures, which return 1.
    if (!creds.token || !creds.email) {
      std::cerr << MISSING_CREDENTIALS << std::endl;
      return 2;
    }
    // Only the ws_token and the loaded settings are passed on, so the context gets no port service
    // and the platform's default WireGuard backend.
    ctx = build_context(*creds.token, *creds.email, {.ws_token = creds.ws_token, .settings = settings});
  } catch (const std::exception& e) {
    std::cerr << "notify: " << e.what() << std::endl;
    return 1;
  }

  // No account API here: the coordinator acts only on what the orders carry.
  RelayCoordinator coordinator(ctx->settings, ctx->backend, nullptr, {}, [raw = ctx.get()]() -> std::optional<ApplyResult> {
    if (raw->upnp_service) return raw->upnp_service->last_result();
    return std::nullopt;
  });
  // These hooks hold the coordinator by reference; they are only called while the notify service
  // runs, which ends before the coordinator leaves scope.
  ctx->on_relay_change = [&coordinator](const nlohmann::json& order) { coordinator.handle_order(order); };
  ctx->on_plan_change = [&coordinator](const nlohmann::json& order) { coordinator.handle_plan(order); };
  ctx->relay_status = [&coordinator]() -> std::optional<nlohmann::ordered_json> { return coordinator.status(); };
  // Captures copies of the settings and the backend pointer, so the retirement does not reach back
  // into the context.
  ctx->on_unlinked = [settings = ctx->settings, backend = ctx->backend] { retirar_equipo(settings, backend); };

  try {
    // A failed adoption is only logged; the services still start.
    if (coordinator.adopt() == "relay") log::info("Este equipo sirve a traves de un relay; se mantiene el tunel.");
  } catch (const std::exception& e) {
    log::error("relay: {}", e.what());
  }
  RelayService relay_service(coordinator);
  relay_service.start();
  int status = 0;
  try {
    NotifyService service(ctx);
    service.run_forever();
  } catch (const std::exception& e) {
    log::error("NotifyService termino con error: {}", e.what());
    status = 1;
  }
  // The loop has given its signal handlers back; a second stop request must not cut the
  // relay service's shutdown short.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  // Stopped only after the notify loop has ended, so no order can reach the coordinator while the
  // relay service shuts down.
  relay_service.stop(10);
  return status;
}

}  // namespace zelto
