#pragma once
// The UPnP IGD client: SSDP discovery, device descriptions and the four port actions,
// on top of miniupnpc. Shared by the port service, the router diagnosis and DDNS.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {

class Settings;

// A failed discovery or action. The text carries the router's UPnP code and name
// ("AddPortMapping: 718 ConflictInMappingEntry"), which the conflict handling looks for.
class UpnpError : public std::runtime_error {
 public:
  UpnpError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }  // UPnP error code, or miniupnpc's negative code; 0 if none

 private:
  int code_;
};

// How to find the router. A known root description URL skips SSDP altogether.
struct DiscoveryOptions {
  int wait_ms = 2000;                   // SSDP wait (miniupnpc raises anything below 1000)
  std::optional<std::string> root_url;  // e.g. "http://192.168.1.1:5000/rootDesc.xml"
  // From config.yaml: upnp.discovery_ms and upnp.root_url.
  static DiscoveryOptions from(const Settings& settings);
};

// One WAN connection service of a router, with the actions the agent calls on it.
class IgdService {
 public:
  enum class Kind { IpConnection, PppConnection };

  IgdService(Kind kind, std::string control_url, std::string service_type, std::string root_url);

  Kind kind() const { return kind_; }
  const std::string& control_url() const { return control_url_; }
  const std::string& service_type() const { return service_type_; }
  const std::string& root_url() const { return root_url_; }

  // Each throws UpnpError when the router answers with an error or does not answer.
  void add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                        const std::string& internal_client, const std::string& description,
                        long long lease_seconds) const;
  void delete_port_mapping(int external_port, const std::string& protocol) const;
  // NewInternalClient of the mapping (empty optional when the router leaves it out).
  std::optional<std::string> get_specific_port_mapping_entry(int external_port, const std::string& protocol) const;
  std::string get_external_ip_address() const;

 private:
  Kind kind_;
  std::string control_url_;
  std::string service_type_;
  std::string root_url_;
};

// A device that answered discovery, with the WAN connection services its description lists.
struct IgdDevice {
  std::string root_url;
  std::optional<IgdService> ip_connection;   // WANIPConnection (service id WANIPConn1)
  std::optional<IgdService> ppp_connection;  // WANPPPConnection (service id WANPPPConn1)
};

// One discovery (or the given root URL); devices in the order discovery returned them.
// Devices whose description cannot be fetched or parsed are left out. Throws UpnpError
// when discovery itself fails (no socket, no interface).
std::vector<IgdDevice> discover_igd_devices(const DiscoveryOptions& options);

// The router's WAN connection service: the first device with WANIPConnection, else its
// WANPPPConnection; none when no device offers either.
std::optional<IgdService> find_igd(const DiscoveryOptions& options);
std::optional<IgdService> find_igd(const Settings& settings);

// "718 ConflictInMappingEntry"; miniupnpc's own failures as "-3 Miniupnpc HTTP error".
std::string upnp_error_text(int code);

}  // namespace zelto
