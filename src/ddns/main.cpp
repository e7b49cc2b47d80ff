/*
 * Runs the DDNS program. It parses the options, insists on the update flag and a configuration
 * path, loads the configuration, and then runs a DdnsUpdater on its own io_context until SIGINT or
 * SIGTERM stops the loop.
 */
#include "ddns/main.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "common/argparse.h"
#include "common/log.h"
#include "core/version.h"
#include "ddns/ddns.h"

namespace zelto {

int run_ddns(const std::vector<std::string>& args) {
  ArgumentParser parser("DDNS", "Update the IP in the DynDNS server.");
  parser.add_flag({"-d", "--DDNS"}).help("Update the IP in DDNS server.");
  parser.add_argument({"-dc", "--DDNS_conf"}, ArgKind::Path).optional_value().help("DDNS configuration file.");
  parser.add_version(AGENT_VERSION, "package version.");
  ParseResult parsed = parser.parse(args);
  // Help, version output and parse errors come back as an exit status, which is returned as it
  // stands.
  if (parsed.exit_status) return *parsed.exit_status;
  const ParsedArgs& opts = parsed.args;

  // Only warnings and errors reach the terminal.
  log::set_stderr_level(log::Level::Warning);
  if (!opts.flag("DDNS")) {
    std::cerr << "Access help by running: DDNS -h " << std::endl;
    return 1;
  }
  auto conf_path = opts.text("DDNS_conf");
  // An option given without a value, or with an empty one, is refused just like a missing option.
  if (!conf_path || conf_path->empty()) {
    log::warning("Please enter the path to the DDNS configuration file.");
    std::cerr << "Please enter the path to the DDNS configuration file." << std::endl;
    return 1;
  }
  DdnsConfig config;
  try {
    config = load_ddns_config(*conf_path);
  } catch (const DdnsConfigError& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }

  boost::asio::io_context io;
  // The updater writes its "Current IP" lines to standard output and uses default UPnP discovery
  // options.
  DdnsUpdater updater(io, config, DiscoveryOptions{}, std::cout);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // Stopping the io_context makes run() return with the updater's timer still pending, so the
    // program exits with status 0.
    if (!ec) io.stop();
  });
  updater.start();
  io.run();
  return 0;
}

}  // namespace zelto
