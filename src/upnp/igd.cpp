#include "upnp/igd.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "common/text.h"
#include "core/config.h"

namespace zelto {
namespace {

// miniupnpc puts argument values into the SOAP body as they are.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* action, int code) {
  throw UpnpError(std::string(action) + ": " + upnp_error_text(code), code);
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Control URL of one service of a parsed description, resolved against the description's base.
std::string control_url_of(const IGDdatas& parsed, const IGDdatas_service& service, const char* desc_url,
                           unsigned int scope_id) {
  IGDdatas data = parsed;
  data.first = service;
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, desc_url, scope_id);
  std::string out = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  return out;
}

std::optional<IgdDevice> describe(const char* desc_url, unsigned int scope_id) {
  int size = 0, status = 0;
  char lanaddr[64] = "";
  void* body = miniwget_getaddr(desc_url, &size, lanaddr, sizeof lanaddr, scope_id, &status);
  if (!body) return std::nullopt;
  IGDdatas data{};
  parserootdesc(static_cast<const char*>(body), size, &data);
  std::free(body);
  IgdDevice device{desc_url, std::nullopt, std::nullopt};
  for (const IGDdatas_service* s : {&data.first, &data.second}) {
    if (!s->servicetype[0] || !s->controlurl[0]) continue;
    bool ip = contains(s->servicetype, ":WANIPConnection:");
    bool ppp = contains(s->servicetype, ":WANPPPConnection:");
    if (!ip && !ppp) continue;
    auto& slot = ip ? device.ip_connection : device.ppp_connection;
    if (slot) continue;
    slot.emplace(ip ? IgdService::Kind::IpConnection : IgdService::Kind::PppConnection,
                 control_url_of(data, *s, desc_url, scope_id), s->servicetype, desc_url);
  }
  return device;
}

}  // namespace

std::string upnp_error_text(int code) {
  const char* name = strupnperror(code);
  return std::to_string(code) + " " + (name ? name : "UPnPError");
}

DiscoveryOptions DiscoveryOptions::from(const Settings& settings) {
  DiscoveryOptions o;
  o.wait_ms = settings.upnp_discovery_ms();
  if (auto url = settings.get_text({"upnp", "root_url"}); url && !trim(*url).empty()) o.root_url = trim(*url);
  return o;
}

IgdService::IgdService(Kind kind, std::string control_url, std::string service_type, std::string root_url)
    : kind_(kind), control_url_(std::move(control_url)), service_type_(std::move(service_type)),
      root_url_(std::move(root_url)) {}

void IgdService::add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                                  const std::string& internal_client, const std::string& description,
                                  long long lease_seconds) const {
  std::string ext = std::to_string(external_port), in = std::to_string(internal_port);
  std::string lease = std::to_string(lease_seconds), desc = xml_escape(description);
  // A null remote host is sent as an empty NewRemoteHost: any remote host.
  int r = UPNP_AddPortMapping(control_url_.c_str(), service_type_.c_str(), ext.c_str(), in.c_str(),
                              internal_client.c_str(), desc.c_str(), protocol.c_str(), nullptr, lease.c_str());
  if (r != UPNPCOMMAND_SUCCESS) fail("AddPortMapping", r);
}

void IgdService::delete_port_mapping(int external_port, const std::string& protocol) const {
  std::string ext = std::to_string(external_port);
  int r = UPNP_DeletePortMapping(control_url_.c_str(), service_type_.c_str(), ext.c_str(), protocol.c_str(), nullptr);
  if (r != UPNPCOMMAND_SUCCESS) fail("DeletePortMapping", r);
}

std::optional<std::string> IgdService::get_specific_port_mapping_entry(int external_port,
                                                                       const std::string& protocol) const {
  std::string ext = std::to_string(external_port);
  char client[64] = "", port[16] = "", desc[128] = "", enabled[16] = "", lease[32] = "";
  int r = UPNP_GetSpecificPortMappingEntry(control_url_.c_str(), service_type_.c_str(), ext.c_str(),
                                           protocol.c_str(), nullptr, client, port, desc, enabled, lease);
  if (r != UPNPCOMMAND_SUCCESS) fail("GetSpecificPortMappingEntry", r);
  if (!client[0]) return std::nullopt;
  return std::string(client);
}

std::string IgdService::get_external_ip_address() const {
  char ip[64] = "";
  int r = UPNP_GetExternalIPAddress(control_url_.c_str(), service_type_.c_str(), ip);
  if (r != UPNPCOMMAND_SUCCESS) fail("GetExternalIPAddress", r);
  return ip;
}

std::vector<IgdDevice> discover_igd_devices(const DiscoveryOptions& options) {
  std::vector<IgdDevice> out;
  if (options.root_url) {
    if (auto d = describe(options.root_url->c_str(), 0)) out.push_back(std::move(*d));
    return out;
  }
  int err = UPNPDISCOVER_SUCCESS;
  // An empty minissdpd socket path: ask the network itself, never a local cache daemon.
  UPNPDev* list = upnpDiscover(options.wait_ms, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &err);
  if (!list && err != UPNPDISCOVER_SUCCESS) throw UpnpError("SSDP discovery failed (" + std::to_string(err) + ")", err);
  std::set<std::string> seen;
  for (UPNPDev* d = list; d; d = d->pNext) {
    if (!d->descURL || !seen.insert(d->descURL).second) continue;
    if (auto device = describe(d->descURL, d->scope_id)) out.push_back(std::move(*device));
  }
  freeUPNPDevlist(list);
  return out;
}

std::optional<IgdService> find_igd(const DiscoveryOptions& options) {
  for (auto& device : discover_igd_devices(options)) {
    if (device.ip_connection) return device.ip_connection;
    if (device.ppp_connection) return device.ppp_connection;
  }
  return std::nullopt;
}

std::optional<IgdService> find_igd(const Settings& settings) { return find_igd(DiscoveryOptions::from(settings)); }

}  // namespace zelto
