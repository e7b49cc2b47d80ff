/*
 * Works out whether this site can take connections from the Internet by comparing three views of
 * its address: the router's WAN address over UPnP IGD, the address that public echo services
 * report, and the machine's own interface addresses. diagnose gathers all three with 3-second
 * limits, then picks one classification and adds Spanish notes. The lookups swallow their failures
 * and return none, so diagnose always yields a result.
 */
#include "network/check_router_public_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "common/http.h"
#include "common/text.h"
#include "network/netutil.h"
#include "upnp/igd.h"

namespace zelto {
namespace {

bool parses_as_address(const std::string& text) {
  // Sixteen bytes hold either an IPv4 or an IPv6 address, so one buffer serves both attempts.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::string> accepted(const std::string& text) {
  // Surrounding whitespace, such as a trailing newline in a service's body, is dropped; anything
  // that is not a bare address, including a hostname, is rejected.
  std::string t = trim(text);
  if (t.empty() || !parses_as_address(t)) return std::nullopt;
  return t;
}

// The echo services read as plain text: the first one without its JSON query.
std::string plain_text_url(const std::string& url) {
  // Everything from the first '?' is cut from each service URL, so a service listed with a query
  // string is asked without it.
  auto q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

}  // namespace

nlohmann::ordered_json RouterDiagnosis::to_json() const {
  nlohmann::ordered_json j;
  j["upnp_wan_ip"] = upnp_wan_ip ? nlohmann::ordered_json(*upnp_wan_ip) : nlohmann::ordered_json(nullptr);
  j["external_ip"] = external_ip ? nlohmann::ordered_json(*external_ip) : nlohmann::ordered_json(nullptr);
  j["classification"] = classification;
  j["host_public_ip"] = host_public_ip;
  j["notes"] = notes;
  return j;
}

bool is_private_or_cgn(const std::string& address) {
  in_addr a{};
  // Text that does not parse as IPv4, including any IPv6 address, is never private here.
  if (::inet_pton(AF_INET, trim(address).c_str(), &a) != 1) return false;
  uint32_t ip = ntohl(a.s_addr);
  auto in = [ip](uint32_t net, int bits) {
    // A prefix of 0 gets a zero mask directly, because shifting a 32-bit value by 32 is undefined;
    // that block then matches every address.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
    return (ip & mask) == (net & mask);
  };
  auto v4 = [](int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); };
  if (in(v4(192, 0, 0, 0), 24)) return ip != v4(192, 0, 0, 9) && ip != v4(192, 0, 0, 10);
  return in(v4(0, 0, 0, 0), 8) || in(v4(10, 0, 0, 0), 8) || in(v4(127, 0, 0, 0), 8) || in(v4(169, 254, 0, 0), 16) ||
         in(v4(172, 16, 0, 0), 12) || in(v4(192, 0, 2, 0), 24) || in(v4(192, 168, 0, 0), 16) ||
         in(v4(198, 18, 0, 0), 15) || in(v4(198, 51, 100, 0), 24) || in(v4(203, 0, 113, 0), 24) ||
         in(v4(240, 0, 0, 0), 4) || ip == v4(255, 255, 255, 255) || in(v4(100, 64, 0, 0), 10);
}

std::optional<std::string> get_external_ip(const Settings& settings, double timeout) {
  // Services are tried in the order the settings give; a failed request or a body that is not an
  // address moves on to the next service.
  for (const auto& service : settings.public_ip_services()) {
    HttpRequest req;
    req.url = plain_text_url(service);
    req.timeout_seconds = timeout;
    HttpResponse res = http_request(req);
    if (!res.success()) continue;
    if (auto ip = accepted(res.body)) return ip;
  }
  return std::nullopt;
}

std::optional<std::string> get_upnp_wan_ip(const Settings& settings, double timeout) {
  DiscoveryOptions options = DiscoveryOptions::from(settings);
  auto wan_ip = [](const DiscoveryOptions& o) -> std::optional<std::string> {
    // Any exception from discovery or from the query is swallowed and counts as no address.
    try {
      if (auto svc = find_igd(o))
        if (auto ip = accepted(svc->get_external_ip_address())) return ip;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  if (auto ip = wan_ip(options)) return ip;
  // A second, longer search for a router slow to answer SSDP. A pinned router was already
  // asked and is not asked again.
  if (options.root_url) return std::nullopt;
  // The second wait is the larger of the configured wait and the timeout in milliseconds, capped
  // at 60 s: a timeout of 3 gives at least 3000 ms, and a timeout of 0 or less also uses 3000.
  options.wait_ms = std::max(options.wait_ms, timeout > 0 ? int(std::min(timeout, 60.0) * 1000) : 3000);
  return wan_ip(options);
}

bool host_public_ip(const Settings& settings, const std::optional<std::string>& external_ip) {
  // An exact text match against the local addresses, so this holds only when a network interface
  // carries the public address itself.
  if (!external_ip || external_ip->empty()) return false;
  return local_addresses(settings).count(*external_ip) > 0;
}

RouterDiagnosis diagnose(const Settings& settings) {
  RouterDiagnosis d;
  d.upnp_wan_ip = get_upnp_wan_ip(settings, 3);
  d.external_ip = get_external_ip(settings, 3);
  d.host_public_ip = host_public_ip(settings, d.external_ip);
  // The order of checks matters: an address on the host wins over anything UPnP says, and the UPnP
  // answer wins over the echo services.
  if (d.host_public_ip) {
    d.classification = RouterDiagnosis::PUBLIC_IP_ON_HOST;
    d.notes.push_back(
        "La IP publica esta en este mismo equipo: no hay NAT por medio, no hace falta abrir puertos ni usar relay.");
    return d;
  }
  if (d.upnp_wan_ip) {
    if (is_private_or_cgn(*d.upnp_wan_ip)) {
      d.classification = RouterDiagnosis::ROUTER_WAN_PRIVATE_OR_CGNAT;
      d.notes.push_back(
          "La WAN del router es privada/CGNAT (o tras otro NAT). No tienes IP pública directa en el router.");
    } else if (d.external_ip && *d.external_ip == *d.upnp_wan_ip) {
      // Equal text means the router itself holds the address that the Internet sees.
      d.classification = RouterDiagnosis::PUBLIC_IP_ON_ROUTER;
      d.notes.push_back("La WAN del router es pública y coincide con la IP vista desde Internet.");
    } else {
      d.classification = RouterDiagnosis::WAN_PUBLIC_BUT_DIFF;
      d.notes.push_back(
          "La WAN del router es pública pero distinta de la IP externa observada. Puede ser NAT aguas "
          "arriba/proxy/operador, multi-WAN o IPv6/DS-Lite.");
    }
    return d;
  }
  // Without a UPnP answer, the echo result can only be added as a note; the classification stays
  // NO_UPNP.
  d.classification = RouterDiagnosis::NO_UPNP;
  d.notes.push_back(
      "No se pudo leer la IP WAN por UPnP (router sin UPnP, UPnP desactivado, o librería miniupnpc no instalada).");
  if (d.external_ip)
    d.notes.push_back("IP externa observada: " + *d.external_ip +
                      ". Sin UPnP no se puede confirmar si está en el router o en la red del ISP.");
  else
    d.notes.push_back("Tampoco se pudo obtener la IP externa desde un servicio público.");
  return d;
}

}  // namespace zelto
