/*
 * Talks to the account backend over HTTP during setup. Every call goes through send, which builds
 * the URL and copies the standing headers (X-Service, plus the Bearer token once login has
 * succeeded). send also adds X-Device-Id and a JSON body when present, and throws TransportError
 * when no answer arrives. handle then turns 400, 403 and 409 into SetupError carrying
 * rejection_message's text and any other non-success into TransportError, before parsing the JSON.
 * Only requests sent after a successful login carry Authorization, and provisioning remembers the
 * device id and port between calls.
 */
#include "setup/backend_client.h"

#include <unistd.h>

#include <climits>

#include "common/http.h"
#include "common/log.h"
#include "common/platform.h"
#include "core/version.h"
#include "setup/shown_text.h"

namespace zelto {

using nlohmann::json;

const std::map<std::string, std::string> MESSAGES = {
    {"hardware_server", "El servidor Zelto es un dispositivo hardware; contacta con soporte."},
    {"in_use", "Otro equipo esta sirviendo el servidor ahora mismo. Cierra la app alli primero."},
};

namespace {

constexpr int DEFAULT_VPN_PORT = 51820;
constexpr std::size_t DEVICE_NAME_MAX = 100;

// The text of a status that is neither success nor a rejection with a message; it names the
// URL (path and query only carry the device id and port) and never a header or body.
std::string status_error(const HttpResponse& resp, const std::string& url) {
  // 500 and above counts as a server error and anything else as a client error, e.g. a 404 gives
  // "404 Client Error for url: " followed by the URL.
  const char* kind = resp.status >= 500 ? "Server Error" : "Client Error";
  return std::to_string(resp.status) + " " + kind + " for url: " + url;
}

// A header value travels on its own line: a line break in it would add headers of its own.
bool header_safe(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The answer's JSON, or a transport failure: a success that is not JSON is no usable answer.
json parse_answer(const HttpResponse& resp, const std::string& url) {
  // Parsing without exceptions yields a discarded value instead of throwing, so a non-JSON body
  // surfaces as TransportError.
  json parsed = json::parse(resp.body, nullptr, false);
  if (parsed.is_discarded()) throw TransportError("respuesta del backend que no es JSON (" + url + ")");
  return parsed;
}

json require_object(json answer, const std::string& url) {
  if (!answer.is_object()) throw TransportError("respuesta del backend que no es un objeto JSON (" + url + ")");
  return answer;
}

std::string rejection_message(const HttpResponse& resp) {
  // An empty body, or one that is not a JSON object, falls through to the generic "Rechazado
  // (<status>)".
  json body = resp.body.empty() ? json::object() : json::parse(resp.body, nullptr, false);
  if (body.is_object()) {
    auto code = body.find("code");
    // A code known to MESSAGES wins over detail; a detail that shown_text reduces to an empty
    // string counts as absent.
    if (code != body.end() && code->is_string()) {
      auto m = MESSAGES.find(code->get<std::string>());
      if (m != MESSAGES.end()) return m->second;
    }
    auto detail = body.find("detail");
    if (detail != body.end() && detail->is_string()) {
      std::string shown = shown_text(detail->get<std::string>());
      if (!shown.empty()) return shown;
    }
  }
  return "Rechazado (" + std::to_string(resp.status) + ")";
}

std::string host_name() {
  // The zeroed buffer and the size minus one keep the name terminated even when gethostname
  // truncates it; on failure the name is empty.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

struct Call {
  std::string method;
  std::string path;
  std::string query;
  std::optional<std::string> device_id;
  std::optional<json> body;
};

// One request with the standing headers; `url` tells the caller where it went (for error texts).
HttpResponse send(const Settings& settings, const std::vector<std::pair<std::string, std::string>>& standing,
                  double timeout, const Call& call, std::string& url) {
  // The query is appended verbatim, so callers supply its leading "?".
  url = settings.http_url(call.path) + call.query;
  HttpRequest req;
  req.method = call.method;
  req.url = url;
  req.headers = standing;
  req.timeout_seconds = timeout;
  req.verify_tls = settings.verify_ssl();
  if (call.device_id) {
    // A control byte in the id is refused before any request is sent, as a SetupError rather than
    // a transport error.
    if (!header_safe(*call.device_id))
      throw SetupError("El identificador de este equipo no es valido: " + shown_text(*call.device_id));
    req.headers.emplace_back("X-Device-Id", *call.device_id);
  }
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    // The replace handler substitutes invalid UTF-8 in strings instead of making dump throw; -1
    // means compact output on one line.
    req.body = call.body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  HttpResponse resp = http_request(req);
  // No answer at all (connection, time-out, TLS) is reported with the transport's own error text.
  if (!resp.answered()) throw TransportError(resp.error);
  return resp;
}

// Every call but login: rejections with their message, other failures as transport errors.
json handle(const HttpResponse& resp, const std::string& url) {
  // Rejection statuses are checked before success, and a successful answer still has to be JSON.
  if (resp.status == 403 || resp.status == 409 || resp.status == 400) throw SetupError(rejection_message(resp));
  if (!resp.success()) throw TransportError(status_error(resp, url));
  return parse_answer(resp, url);
}

}  // namespace

BackendClient::BackendClient(Settings settings, double timeout)
    : settings_(std::move(settings)), timeout_(timeout), headers_{{"X-Service", "Zelto"}} {}

json BackendClient::login(const std::string& email, const std::string& password) {
  std::string url;
  HttpResponse resp = send(settings_, headers_, timeout_,
                           {.method = "POST", .path = "api/login/", .body = json{{"username", email}, {"password", password}}}, url);
  // Login has its own mapping: 400, 401 and 403 mean bad credentials, while 409 here is reported
  // as a transport error.
  if (resp.status == 400 || resp.status == 401 || resp.status == 403) throw SetupError("Usuario o contrasena incorrectos.");
  if (!resp.success()) throw TransportError(status_error(resp, url));
  json answer = require_object(parse_answer(resp, url), url);

  std::string token;
  // "token" is tried before "access", and the first non-empty string is taken.
  for (const char* key : {"token", "access"}) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
      token = it->get<std::string>();
      break;
    }
  }
  // A token that cannot travel on one header line is as good as none.
  if (token.empty() || !header_safe(token)) throw SetupError("El backend no devolvio un token.");
  headers_.emplace_back("Authorization", "Bearer " + token);

  auto user = answer.find("user");
  // A missing or non-object user gives an empty object rather than an error.
  return user != answer.end() && user->is_object() ? *user : json::object();
}

json BackendClient::provisioning(std::optional<std::string> device_id, std::optional<int> vpn_port) {
  // Remembered before the request, so the relay coordinator's plain provisioning() asks the same.
  if (device_id) device_id_ = device_id;
  else if (!device_id_) device_id_ = settings_.device_id();
  if (vpn_port) vpn_port_ = vpn_port;
  else if (!vpn_port_) vpn_port_ = DEFAULT_VPN_PORT;
  std::string url;
  HttpResponse resp = send(settings_, headers_, timeout_,
                           {.method = "GET",
                            .path = "api/zelto/provisioning/",
                            .query = "?vpn_port=" + std::to_string(*vpn_port_),
                            .device_id = device_id_},
                           url);
  return require_object(handle(resp, url), url);
}

json BackendClient::register_device(const json& payload) {
  auto id = payload.find("device_id");
  // A payload without a string device_id still sends an X-Device-Id header, with an empty value.
  std::string device_id = id != payload.end() && id->is_string() ? id->get<std::string>() : "";
  std::string url;
  HttpResponse resp = send(settings_, headers_, timeout_,
                           {.method = "POST", .path = "api/zelto/device/register/", .device_id = device_id, .body = payload}, url);
  return require_object(handle(resp, url), url);
}

json BackendClient::unregister(const std::string& device_id) {
  std::string url;
  HttpResponse resp = send(settings_, headers_, timeout_,
                           {.method = "POST",
                            .path = "api/zelto/device/unregister/",
                            .device_id = device_id,
                            .body = json{{"device_id", device_id}}},
                           url);
  // Unlike provisioning and register, unregister and relay_disable accept any JSON answer, not
  // only an object.
  return handle(resp, url);
}

json BackendClient::relay_enable(const std::string& public_key) {
  std::string url;
  // No X-Device-Id here: the request carries only the standing headers and the public key.
  HttpResponse resp = send(settings_, headers_, timeout_,
                           {.method = "POST", .path = "api/zelto/relay/enable/", .body = json{{"public_key", public_key}}}, url);
  return require_object(handle(resp, url), url);
}

json BackendClient::relay_disable() {
  std::string url;
  HttpResponse resp =
      send(settings_, headers_, timeout_, {.method = "POST", .path = "api/zelto/relay/disable/", .body = json::object()}, url);
  return handle(resp, url);
}

nlohmann::ordered_json device_payload(const Settings& settings, int listen_port, bool replace,
                                      const std::optional<std::string>& server_public_key) {
  std::string system = platform_system_name();
  // ordered_json keeps insertion order, so the body's keys go out in the order they are set below.
  nlohmann::ordered_json p;
  p["device_id"] = settings.device_id();
  p["device_name"] = first_chars(host_name(), DEVICE_NAME_MAX);
  // An empty system name is sent as "Linux".
  p["platform"] = system.empty() ? "Linux" : system;
  p["agent_version"] = AGENT_VERSION;
  p["listen_port"] = listen_port;
  // Without a key, the field is still present, with a JSON null value.
  p["server_public_key"] = server_public_key ? nlohmann::ordered_json(*server_public_key) : nlohmann::ordered_json(nullptr);
  p["replace"] = replace;
  return p;
}

}  // namespace zelto
