#pragma once
// Checks for every value from outside that goes into a WireGuard file: each must be one line of
// its expected shape, else a WireGuardError names it (shown with its control characters escaped)
// and the caller writes nothing. A value that slipped a line break into a file could add a
// section of its own, with a PostUp that wg-quick runs as root.
#include <string>

#include "wireguard/base.h"

namespace zelto::wireguard {

// "<host>:<port>" for an Endpoint line: an IPv4 address, a host name, or an IPv6 address
// (written in brackets). Throws "Direccion publica no valida para el Endpoint: '<host>'".
std::string endpoint_of(const std::string& host, const std::string& port);
// A whole endpoint as the relay hands it: "<IPv4 or host name>:<port>" or "[<IPv6>]:<port>".
// Throws "Endpoint no valido: '<text>'".
void check_endpoint(const std::string& endpoint);
// DNS line: comma-separated addresses (IPv4, IPv6) or search domains (host names).
// Throws "DNS no valido para los clientes: '<text>'".
void check_dns(const std::string& dns);
// AllowedIPs line: comma-separated addresses with optional prefix.
// Throws "AllowedIPs no valido para los clientes: '<text>'".
void check_allowed_ips(const std::string& allowed_ips);
// MTU of a client file: 576 to 65535. Throws "MTU no valido: <n>".
void check_mtu(int mtu);

// The text with control characters and bytes past ASCII written as \n, \r, \t or \xHH, for
// showing an outside value in one log line or message.
std::string shown(const std::string& text);

}  // namespace zelto::wireguard
