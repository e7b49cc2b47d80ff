/*
 * Checks the shape of outside values for WireGuard file lines with the address-shape helpers, and
 * throws WireGuardError quoting the value through shown(), so a rejected value appears escaped on
 * one line.
 */
#include "wireguard/values.h"

#include <cstdio>

#include "common/address_shape.h"

namespace zelto::wireguard {

std::string shown(const std::string& text) {
  std::string out;
  // Iterating as unsigned char keeps bytes past ASCII in 0x80 to 0xFF instead of negative, so they
  // reach the \xHH branch; byte 0x7F is escaped too.
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      // Eight bytes hold the four characters of \xHH plus the terminator; byte 0x1B comes out as
      // \x1b.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out;
}

std::string endpoint_of(const std::string& host, const std::string& port) {
  // IPv6 is tested first and bracketed so its colons stay apart from the port: host ::1 with port
  // 51820 gives [::1]:51820.
  if (is_ipv6_address(host)) return "[" + host + "]:" + port;
  if (!is_ipv4_address(host) && !is_host_name(host))
    throw WireGuardError("Direccion publica no valida para el Endpoint: '" + shown(host) + "'");
  return host + ":" + port;
}

void check_endpoint(const std::string& endpoint) {
  if (!is_host_port(endpoint)) throw WireGuardError("Endpoint no valido: '" + shown(endpoint) + "'");
}

void check_dns(const std::string& dns) {
  auto item = [](std::string_view t) { return is_ipv4_address(t) || is_ipv6_address(t) || is_host_name(t); };
  if (!is_list_of(dns, item)) throw WireGuardError("DNS no valido para los clientes: '" + shown(dns) + "'");
}

void check_allowed_ips(const std::string& allowed_ips) {
  if (!is_list_of(allowed_ips, is_cidr))
    throw WireGuardError("AllowedIPs no valido para los clientes: '" + shown(allowed_ips) + "'");
}

void check_mtu(int mtu) {
  if (mtu < 576 || mtu > 65535) throw WireGuardError("MTU no valido: " + std::to_string(mtu));
}

}  // namespace zelto::wireguard
