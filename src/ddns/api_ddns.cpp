#include "ddns/api_ddns.h"

#include "common/http.h"
#include "common/text.h"
#include "ddns/ddns.h"

namespace zelto {

std::string build_update_url(const DdnsConfig& config) {
  // Encoded so that a stray "&" or blank in the file cannot add or cut parameters; the values
  // a provider issues (letters, digits, dots, hyphens) pass unchanged.
  return config.update_url + "/api/update?token=" + url_encode(config.token) + "&zone=" + url_encode(config.zone) +
         "&ipv4=" + url_encode(config.ipv4);
}

DdnsUpdateAnswer send_update(const std::string& url, const std::string& token, double timeout_seconds) {
  HttpRequest req;
  req.url = url;
  req.timeout_seconds = timeout_seconds;
  HttpResponse res = http_request(req);
  auto scrub = [&](std::string s) { return token.empty() ? s : replace_all(std::move(s), token, "***"); };
  DdnsUpdateAnswer out;
  if (!res.answered()) {
    out.text = scrub(res.error);
  } else if (!res.success()) {
    out.text = "HTTP " + std::to_string(res.status) + ": " + scrub(trim(res.body));
  } else {
    out.ok = true;
    out.text = scrub(res.body);
  }
  return out;
}

}  // namespace zelto
