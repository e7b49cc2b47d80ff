/*
 * Parses the upnp command line, loads the settings, then either applies the ports file once and
 * prints the outcome as one JSON line, or runs the renewal service. The ports file is the one
 * given by --upnp_conf, else the one named in the settings. Exit status 0 means a router answered
 * and no entry failed (in --once mode), or that the service loop returned.
 */
#include "upnp/main.h"

#include <iostream>

#include "common/argparse.h"
#include "common/log.h"
#include "core/config.h"
#include "core/version.h"
#include "upnp/upnp.h"

namespace zelto {

int run_upnp(const std::vector<std::string>& args) {
  ArgumentParser parser("upnp", "Abre los puertos necesarios en el router mediante UPnP.");
  parser.add_argument({"-uc", "--upnp_conf"}, ArgKind::Path).help("YAML con los puertos (por defecto el de config.yaml).");
  parser.add_flag({"-u"}).help("Compatibilidad con la llamada antigua 'upnp -u -uc'.");
  parser.add_flag({"--once"}).help("Aplica los puertos una vez y termina.");
  // Below a tenth of a second the router would be asked without pause; above a week (the
  // longest lease routers keep) a mapping may expire unrenewed.
  parser.add_argument({"--interval"}, ArgKind::Real)
      .default_value(120.0)
      .range(UpnpService::MIN_INTERVAL, UpnpService::MAX_INTERVAL)
      .help("Segundos entre renovaciones.");
  parser.add_version(AGENT_VERSION, "Version del paquete.");
  ParseResult parsed = parser.parse(args);
  // When the parser sets an exit status the program stops here, before logging is configured or
  // the settings are loaded.
  if (parsed.exit_status) return *parsed.exit_status;
  const ParsedArgs& opts = parsed.args;

  log::configure(log::Style::Service);
  try {
    Settings settings = Settings::load();
    // The Path-kind argument is read back as text; without it the settings' path is converted to a
    // string and used.
    std::filesystem::path conf = opts.text("upnp_conf").value_or(settings.upnp_conf().string());

    if (opts.flag("once")) {
      ApplyResult result;
      // A read error of the ports file is caught here and not by the outer handler, so the message
      // printed comes from apply_ports and not from loading the settings.
      try {
        result = apply_ports(conf, settings);
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      // Indent -1 gives one compact line; the replace handler turns bytes that are not UTF-8 into
      // U+FFFD instead of making dump throw.
      std::cout << result.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
      // Status 1 when no router answered or any single entry failed, even if the others were
      // opened or closed.
      return result.router && result.errors.empty() ? 0 : 1;
    }

    // DEFAULT_INTERVAL applies only when opts gives no value; an interval outside
    // MIN_INTERVAL..MAX_INTERVAL makes the constructor throw std::invalid_argument, which the
    // outer catch prints with status 1.
    UpnpService service(conf, settings, opts.real("interval").value_or(UpnpService::DEFAULT_INTERVAL));
    service.run_forever();
    return 0;
  } catch (const std::exception& e) {
    // The settings themselves could not be read.
    std::cerr << e.what() << "\n";
    return 1;
  }
}

}  // namespace zelto
