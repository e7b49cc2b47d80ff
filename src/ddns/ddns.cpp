/*
 * Keeps a dynamic DNS name pointing at the router's public IPv4 address. load_ddns_config reads
 * and checks the YAML settings once. ddns_check compares what the resolver returns for the zone
 * with the external address the router reports over UPnP, and sends the update URL only when the
 * two differ. DdnsUpdater chains these checks on an asio timer, so each check runs on the thread
 * that runs the io_context.
 */
#include "ddns/ddns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/post.hpp>
#include <ostream>

#include "common/yaml_safe.h"
#include "common/log.h"
#include "common/text.h"
#include "ddns/api_ddns.h"
#include "upnp/upnp.h"

namespace zelto {

DdnsConfig load_ddns_config(const std::filesystem::path& path) {
  YAML::Node doc;
  try {
    doc = load_yaml_file(path);
  } catch (const std::exception& e) {
    throw DdnsConfigError("Could not read the DDNS configuration file " + path.string() + ": " + e.what());
  }
  if (!doc.IsMap()) throw DdnsConfigError("The DDNS configuration file " + path.string() + " is not a mapping.");
  DdnsConfig c;
  // A value counts only if it is a defined, non-null scalar that is not blank; it is stored
  // trimmed. A missing required key throws, and a missing optional key keeps the field's default,
  // so "update_url: ''" leaves DEFAULT_UPDATE_URL in place.
  auto take = [&](const char* key, std::string& into, bool required) {
    const YAML::Node v = doc[key];
    if (v.IsDefined() && !v.IsNull() && v.IsScalar() && !trim(v.Scalar()).empty()) {
      into = trim(v.Scalar());
    } else if (required) {
      throw DdnsConfigError("The DDNS configuration file " + path.string() + " lacks '" + key + "'.");
    }
  };
  take("zone", c.zone, true);
  take("token", c.token, true);
  take("ipv4", c.ipv4, true);
  take("update_url", c.update_url, false);
  while (!c.update_url.empty() && c.update_url.back() == '/') c.update_url.pop_back();
  return c;
}

std::string resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) throw std::runtime_error("could not resolve " + name + ": " + ::gai_strerror(rc));
  char buf[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return buf;
}

void ddns_check(const DdnsConfig& config, const std::string& update_url, const DiscoveryOptions& discovery,
                std::ostream& out) {
  std::optional<IgdService> service;
  try {
    // Only a WANIPConnection counts here; a PPP-only router is treated as none.
    service = find_igd(discovery, IgdChoice::IpOnly);
  } catch (const std::exception& e) {
    log::error("{}: UPnP discovery failed: {}", local_timestamp_micro(), e.what());
    return;
  }
  if (!service) {
    log::warning("{}: There is no router with upnp enabled.", local_timestamp_micro());
    return;
  }
  std::string resolved, router_ip;
  try {
    resolved = resolve_ipv4(config.zone);
    router_ip = service->get_external_ip_address();
    if (router_ip.empty()) throw std::runtime_error("the router did not report its external IP address");
  } catch (const std::exception& e) {
    log::error("{}", e.what());
    return;
  }
  // The update is sent only on a mismatch. The "Current IP" line is printed and logged whether or
  // not the update succeeded.
  if (resolved != router_ip) {
    DdnsUpdateAnswer answer = send_update(update_url, config.token);
    if (answer.ok) log::info("{}", answer.text);
    else log::error("DDNS update failed: {}", answer.text);
  }
  out << "Current IP: " << router_ip << std::endl;
  log::info("Current IP: {}", router_ip);
}

// update_url_ is built from config_, which has already been moved in, because config_ is declared
// before update_url_ in the class.
DdnsUpdater::DdnsUpdater(boost::asio::io_context& io, DdnsConfig config, DiscoveryOptions discovery, std::ostream& out,
                         std::chrono::milliseconds interval)
    : timer_(io), config_(std::move(config)), update_url_(build_update_url(config_)), discovery_(std::move(discovery)),
      out_(out), interval_(interval) {}

void DdnsUpdater::start() {
  // Posting the first check means it runs inside io.run() rather than inside start() itself.
  boost::asio::post(timer_.get_executor(), [this] { run_check(); });
}

void DdnsUpdater::run_check() {
  ddns_check(config_, update_url_, discovery_, out_);
  ++checks_;
  // The next wait starts after this check has finished, so a slow check delays the next one
  // instead of overlapping it.
  timer_.expires_after(interval_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled or failed wait ends the chain of checks.
    if (!ec) run_check();
  });
}

}  // namespace zelto
