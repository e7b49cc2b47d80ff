#pragma once
// The UPnP IGD client: SSDP discovery, device descriptions and the four port actions. SSDP
// and the parsing of descriptions come from miniupnpc; every HTTP exchange with the router
// goes through the agent's HTTP client, so that each one has a total time limit (miniupnpc
// only limits each read, and a host that drips its answer would hold the caller for ever).
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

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

// One HTTP request to a router (a description or an action) never takes longer than this.
inline constexpr double UPNP_REQUEST_SECONDS = 3;
// Discovery plus every action of one pass (apply, release, a diagnosis or DDNS lookup) end
// within this, so that a service asked to stop ends well inside its 10 s.
inline constexpr double UPNP_PASS_SECONDS = 8;

// The moment by which one pass of talking to a router must be over.
class UpnpDeadline {
 public:
  explicit UpnpDeadline(double seconds = UPNP_PASS_SECONDS)
      : end_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(seconds))) {}
  double remaining_seconds() const {
    return std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
  }

 private:
  std::chrono::steady_clock::time_point end_;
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
  // The same service, its actions bound to end by `deadline`.
  IgdService within(const UpnpDeadline& deadline) const;

  // Each throws UpnpError when the router answers with an error or does not answer in time.
  void add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                        const std::string& internal_client, const std::string& description,
                        long long lease_seconds) const;
  void delete_port_mapping(int external_port, const std::string& protocol) const;
  // NewInternalClient of the mapping (empty optional when the router leaves it out or blank).
  std::optional<std::string> get_specific_port_mapping_entry(int external_port, const std::string& protocol) const;
  std::string get_external_ip_address() const;

 private:
  // One SOAP action; the answer's body, or UpnpError.
  std::string call(const char* action, const std::string& arguments) const;

  Kind kind_;
  std::string control_url_;
  std::string service_type_;
  std::string root_url_;
  std::optional<UpnpDeadline> deadline_;
};

// Which services make a device the router.
enum class IgdChoice {
  IpOrPpp,  // WANIPConnection, else WANPPPConnection (the port service, the diagnosis)
  IpOnly,   // WANIPConnection only (DDNS)
};

// One discovery (or the given root URL), then the devices' descriptions in discovery order
// until one qualifies: the first suitable device wins and later ones are never asked. A device
// whose description cannot be had in time is passed over. No device, or no route for the
// search, gives none. The service returned carries `deadline` for its actions.
std::optional<IgdService> find_igd(const DiscoveryOptions& options, IgdChoice choice = IgdChoice::IpOrPpp,
                                   const UpnpDeadline& deadline = UpnpDeadline());
std::optional<IgdService> find_igd(const Settings& settings);

// "718 ConflictInMappingEntry" for a code the router answered with.
std::string upnp_error_text(int code);

}  // namespace zelto
