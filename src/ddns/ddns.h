#pragma once
// The legacy dynamic-DNS updater: keeps a name pointing at the router's public address.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

#include "upnp/igd.h"

namespace zelto {

// The configuration file: `zone`, `token`, `ipv4` (required) and `update_url`, the
// provider's base URL (default DEFAULT_UPDATE_URL). HTTPS by default: the token travels in it.
struct DdnsConfig {
  static constexpr const char* DEFAULT_UPDATE_URL = "https://dynv6.com";
  std::string zone;
  std::string token;
  std::string ipv4;
  std::string update_url = DEFAULT_UPDATE_URL;
};

class DdnsConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws DdnsConfigError for an unreadable file, bad YAML, a non-mapping or a missing key.
DdnsConfig load_ddns_config(const std::filesystem::path& path);

// The IPv4 address the system resolver gives for `name`; throws std::runtime_error.
std::string resolve_ipv4(const std::string& name);

// One check: router's external address vs. the zone's resolution, update when they differ.
// Every failure is logged; nothing is thrown. Prints "Current IP: <address>" to `out`.
void ddns_check(const DdnsConfig& config, const std::string& update_url, const DiscoveryOptions& discovery,
                std::ostream& out);

// Runs a check at once, then one `interval` after the previous one finished, on `io`.
class DdnsUpdater {
 public:
  static constexpr std::chrono::seconds CHECK_INTERVAL{120};

  DdnsUpdater(boost::asio::io_context& io, DdnsConfig config, DiscoveryOptions discovery, std::ostream& out,
              std::chrono::milliseconds interval = CHECK_INTERVAL);
  void start();
  int checks() const { return checks_; }

 private:
  void run_check();

  boost::asio::steady_timer timer_;
  DdnsConfig config_;
  std::string update_url_;  // built once
  DiscoveryOptions discovery_;
  std::ostream& out_;
  std::chrono::milliseconds interval_;
  int checks_ = 0;
};

}  // namespace zelto
