// Runs the DDNS check loop with a short interval for a given number of checks, so that a test
// can watch it keep going: ddns_loop_probe CONFIG ROOT_URL INTERVAL_MS CHECKS
#include <boost/asio/io_context.hpp>
#include <iostream>

#include "common/log.h"
#include "ddns/ddns.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  zelto::log::set_stderr_level(zelto::log::Level::Warning);
  auto config = zelto::load_ddns_config(argv[1]);
  zelto::DiscoveryOptions discovery;
  discovery.root_url = argv[2];
  boost::asio::io_context io;
  zelto::DdnsUpdater updater(io, config, discovery, std::cout, std::chrono::milliseconds(std::atoi(argv[3])));
  updater.start();
  while (updater.checks() < std::atoi(argv[4])) io.run_one();
  return 0;
}
