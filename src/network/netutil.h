#pragma once
#include <optional>
#include <set>
#include <string>

#include "core/config.h"

namespace zelto {

// Network facts; none of them ever fails toward its caller. The probe target and the echo
// services come from the settings (network.probe_host, network.probe_port,
// network.public_ip_services).
std::optional<std::string> get_local_ip(const Settings& settings);
std::set<std::string> local_addresses(const Settings& settings);
// The first echo service's answer that is an IPv4 address; other answers count as failures.
std::optional<std::string> get_public_ip(const Settings& settings, double timeout = 5);
bool there_is_connection(const Settings& settings, double timeout = 3);

}  // namespace zelto
