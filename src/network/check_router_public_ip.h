#pragma once
// Router and NAT diagnosis: can this site receive connections from the Internet, and if not, why.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"

namespace zelto {

struct RouterDiagnosis {
  std::optional<std::string> upnp_wan_ip;   // the router's WAN address over UPnP IGD
  std::optional<std::string> external_ip;   // the address the echo services see
  std::string classification;               // one of the values below
  bool host_public_ip = false;              // the public address is one of this machine's
  std::vector<std::string> notes;           // Spanish findings, in order

  static constexpr const char* PUBLIC_IP_ON_HOST = "public_ip_on_host";
  static constexpr const char* ROUTER_WAN_PRIVATE_OR_CGNAT = "router_wan_private_or_cgnat";
  static constexpr const char* PUBLIC_IP_ON_ROUTER = "public_ip_on_router";
  static constexpr const char* WAN_PUBLIC_BUT_DIFF = "wan_public_but_diff_from_external";
  static constexpr const char* NO_UPNP = "no_upnp_could_not_read_wan";
  static constexpr const char* UPNP_OK_BUT_PORT_REFUSED = "upnp_ok_but_port_refused";

  nlohmann::ordered_json to_json() const;  // fields in the order above, none as null
};

// Never fails: every lookup failure becomes a missing address and the classification says why.
RouterDiagnosis diagnose(const Settings& settings);

// First echo service whose answer (as plain text) parses as an IPv4 or IPv6 address.
std::optional<std::string> get_external_ip(const Settings& settings, double timeout = 3);
// The WAN address through the port service's IGD client, then through a second discovery
// that waits `timeout` seconds for answers. With upnp.root_url set, that router alone is asked.
std::optional<std::string> get_upnp_wan_ip(const Settings& settings, double timeout = 3);
// IPv4 blocks that are not globally reachable, plus 100.64.0.0/10. IPv6 is never private here.
bool is_private_or_cgn(const std::string& address);
bool host_public_ip(const Settings& settings, const std::optional<std::string>& external_ip);

}  // namespace zelto
