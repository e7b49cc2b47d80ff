/*
 * Talks to a UPnP router. find_igd either describes a configured root URL or runs SSDP and
 * describes each device in turn, picking a WAN IP, or else PPP, connection service. The IgdService
 * it returns carries one deadline that all its SOAP actions share. Each action goes through call,
 * which builds the envelope, posts it with a timeout cut to the time left in the pass, and turns
 * an errorCode or a missing answer into UpnpError. miniupnpc is used for discovery and for parsing
 * descriptions and answers.
 */
#include "upnp/igd.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/http.h"
#include "common/text.h"
#include "core/config.h"

namespace zelto {
namespace {


std::string argument(const char* name, const std::string& value) {
  // The value is escaped so that text such as a mapping description cannot break the XML; the
  // element name goes in as given.
  return std::string("<") + name + ">" + escape_markup(value) + "</" + name + ">";
}

// The time one request may take: its own limit, cut short by what is left of the pass.
double request_seconds(const std::optional<UpnpDeadline>& deadline) {
  // For example, 5 s left gives 3, and 1.2 s left gives 1.2; an exhausted pass gives zero or less,
  // which callers treat as no time.
  double limit = UPNP_REQUEST_SECONDS;
  if (deadline) limit = std::min(limit, deadline->remaining_seconds());
  return limit;
}

// Name/value pairs of a SOAP answer, as miniupnpc reads them.
class SoapValues {
 public:
  // The parsed list is freed by the destructor; copying is deleted so it is freed only once.
  explicit SoapValues(const std::string& body) { ParseNameValue(body.data(), int(body.size()), &data_); }
  ~SoapValues() { ClearNameValueList(&data_); }
  SoapValues(const SoapValues&) = delete;
  SoapValues& operator=(const SoapValues&) = delete;
  std::optional<std::string> get(const char* name) {
    const char* v = GetValueFromNameValueList(&data_, name);
    // Gives none when the answer has no element of that name.
    if (!v) return std::nullopt;
    return std::string(v);
  }

 private:
  NameValueParserData data_{};
};

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Control URL of one service of a parsed description, resolved against the description's base.
std::string control_url_of(const IGDdatas& parsed, const IGDdatas_service& service, const char* desc_url,
                           unsigned int scope_id) {
  // GetUPNPUrls reads the service held in `first`, so the chosen service is placed there in a copy
  // and the parsed data stays as it was.
  IGDdatas data = parsed;
  data.first = service;
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &data, desc_url, scope_id);
  std::string out = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  return out;
}

// The device's WAN connection service that `choice` accepts, if its description comes in time.
std::optional<IgdService> describe(const std::string& desc_url, unsigned int scope_id, IgdChoice choice,
                                   const UpnpDeadline& deadline) {
  double seconds = request_seconds(deadline);
  if (seconds <= 0) return std::nullopt;
  HttpRequest req;
  req.url = desc_url;
  req.timeout_seconds = seconds;
  req.follow_redirects = false;  // a LAN device has no business sending us elsewhere
  HttpResponse res = http_request(req);
  if (!res.success() || res.body.empty()) return std::nullopt;
  IGDdatas data{};
  parserootdesc(res.body.data(), int(res.body.size()), &data);
  std::optional<IgdService> ip, ppp;
  // A parsed description offers two service slots here. An IP service wins over PPP whatever its
  // slot, and only the first of each kind is kept.
  for (const IGDdatas_service* s : {&data.first, &data.second}) {
    if (!s->servicetype[0] || !s->controlurl[0]) continue;
    bool is_ip = contains(s->servicetype, ":WANIPConnection:");
    bool is_ppp = contains(s->servicetype, ":WANPPPConnection:");
    if (!is_ip && !is_ppp) continue;
    auto& slot = is_ip ? ip : ppp;
    if (slot) continue;
    slot.emplace(is_ip ? IgdService::Kind::IpConnection : IgdService::Kind::PppConnection,
                 control_url_of(data, *s, desc_url.c_str(), scope_id), s->servicetype, desc_url);
  }
  // within binds the pass's deadline, so discovery and the later actions share one budget.
  if (ip) return ip->within(deadline);
  // With IpOnly, a device that offers only PPP does not qualify.
  if (ppp && choice == IgdChoice::IpOrPpp) return ppp->within(deadline);
  return std::nullopt;
}

}  // namespace

std::string upnp_error_text(int code) {
  const char* name = strupnperror(code);
  // A code miniupnpc has no name for still reads as "<code> UPnPError".
  return std::to_string(code) + " " + (name ? name : "UPnPError");
}

DiscoveryOptions DiscoveryOptions::from(const Settings& settings) {
  DiscoveryOptions o;
  o.wait_ms = settings.upnp_discovery_ms();
  // A root_url that is blank after trimming counts as absent, so SSDP runs.
  if (auto url = settings.get_text({"upnp", "root_url"}); url && !trim(*url).empty()) o.root_url = trim(*url);
  return o;
}

IgdService::IgdService(Kind kind, std::string control_url, std::string service_type, std::string root_url)
    : kind_(kind), control_url_(std::move(control_url)), service_type_(std::move(service_type)),
      root_url_(std::move(root_url)) {}

IgdService IgdService::within(const UpnpDeadline& deadline) const {
  // A copy, so the service it came from keeps its own deadline.
  IgdService copy = *this;
  copy.deadline_ = deadline;
  return copy;
}

std::string IgdService::call(const char* action, const std::string& arguments) const {
  // No UPnP answer at all: miniupnpc's code for an HTTP failure, with what went wrong.
  auto failure = [&](const std::string& why) {
    return UpnpError(std::string(action) + ": " + std::to_string(UPNPCOMMAND_HTTP_ERROR) + " sin respuesta del router (" +
                         why + ")",
                     UPNPCOMMAND_HTTP_ERROR);
  };
  double seconds = request_seconds(deadline_);
  // Checked before sending: once the pass is over, the action fails at once with the HTTP-error
  // code.
  if (seconds <= 0) throw failure("sin tiempo para esperar al router");
  HttpRequest req;
  req.method = "POST";
  req.url = control_url_;
  req.timeout_seconds = seconds;
  req.follow_redirects = false;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"" + service_type_ + "#" + action + "\""},
                 {"Expect", ""}};
  req.body = std::string("<?xml version=\"1.0\"?>\r\n"
                         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
             action + " xmlns:u=\"" + escape_markup(service_type_) + "\">" + arguments + "</u:" + action +
             "></s:Body></s:Envelope>\r\n";
  HttpResponse res = http_request(req);
  // Only a missing reply is a failure here. A reply with any status is parsed first, so an error
  // status that carries an errorCode reports the router's code, e.g. 718.
  if (!res.answered()) throw failure(res.error);
  SoapValues values(res.body);
  if (auto code = values.get("errorCode")) {
    // A non-numeric errorCode becomes miniupnpc's unknown-error code.
    int c = int(parse_int(*code).value_or(UPNPCOMMAND_UNKNOWN_ERROR));
    throw UpnpError(std::string(action) + ": " + upnp_error_text(c), c);
  }
  // A failing status without an errorCode still fails, naming the status.
  if (!res.success()) throw failure("HTTP " + std::to_string(res.status));
  return res.body;
}

void IgdService::add_port_mapping(int external_port, const std::string& protocol, int internal_port,
                                  const std::string& internal_client, const std::string& description,
                                  long long lease_seconds) const {
  // An empty NewRemoteHost: any remote host.
  call("AddPortMapping", argument("NewRemoteHost", "") + argument("NewExternalPort", std::to_string(external_port)) +
                             argument("NewProtocol", protocol) +
                             argument("NewInternalPort", std::to_string(internal_port)) +
                             argument("NewInternalClient", internal_client) + argument("NewEnabled", "1") +
                             argument("NewPortMappingDescription", description) +
                             argument("NewLeaseDuration", std::to_string(lease_seconds)));
}

void IgdService::delete_port_mapping(int external_port, const std::string& protocol) const {
  call("DeletePortMapping", argument("NewRemoteHost", "") +
                                argument("NewExternalPort", std::to_string(external_port)) +
                                argument("NewProtocol", protocol));
}

std::optional<std::string> IgdService::get_specific_port_mapping_entry(int external_port,
                                                                       const std::string& protocol) const {
  std::string body = call("GetSpecificPortMappingEntry",
                          argument("NewRemoteHost", "") + argument("NewExternalPort", std::to_string(external_port)) +
                              argument("NewProtocol", protocol));
  auto client = SoapValues(body).get("NewInternalClient");
  // A blank NewInternalClient counts as none; a present one is returned trimmed.
  if (!client || trim(*client).empty()) return std::nullopt;
  return trim(*client);
}

std::string IgdService::get_external_ip_address() const {
  // A missing address element gives an empty string.
  return trim(SoapValues(call("GetExternalIPAddress", "")).get("NewExternalIPAddress").value_or(""));
}

std::optional<IgdService> find_igd(const DiscoveryOptions& options, IgdChoice choice, const UpnpDeadline& deadline) {
  // A configured root URL skips SSDP, with scope id 0.
  if (options.root_url) return describe(*options.root_url, 0, choice, deadline);
  int err = UPNPDISCOVER_SUCCESS;
  // An empty minissdpd socket path: ask the network itself, never a local cache daemon. A
  // search that cannot even be sent (no route for multicast) finds no router, like silence.
  std::unique_ptr<UPNPDev, decltype(&freeUPNPDevlist)> list(
      upnpDiscover(options.wait_ms, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &err), freeUPNPDevlist);
  // When discovery finds nothing the pointer is null, the loop does not run and the deleter is not
  // called.
  std::set<std::string> seen;
  for (UPNPDev* d = list.get(); d; d = d->pNext) {
    // A device that answered more than once is described only once, keyed by its description URL.
    if (!d->descURL || !seen.insert(d->descURL).second) continue;
    // Checked before each device, so an exhausted pass sends no further request.
    if (deadline.remaining_seconds() <= 0) break;
    if (auto service = describe(d->descURL, d->scope_id, choice, deadline)) return service;
  }
  return std::nullopt;
}

// Uses IpOrPpp and a fresh UpnpDeadline of UPNP_PASS_SECONDS.
std::optional<IgdService> find_igd(const Settings& settings) { return find_igd(DiscoveryOptions::from(settings)); }

}  // namespace zelto
