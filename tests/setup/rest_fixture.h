#pragma once
// The stand-in account REST API (tests/support/standin_backend/rest.py) on loopback, with its
// scenario set and its record of requests read through the control routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common/http.h"
#include "common/text.h"
#include "support/bed.h"

namespace zelto::testing {

inline const std::string REST_SCRIPT = std::string(ZELTO_SOURCE_DIR) + "/tests/support/standin_backend/rest.py";

class RestBackend {
 public:
  // `script` prints its port first; with `ns` it listens on that namespace's loopback, and the
  // control calls are made from inside it.
  explicit RestBackend(const std::string& script = REST_SCRIPT, const NetNs* ns = nullptr)
      : ns_(ns), process_({"/usr/bin/python3", script}, ns) {
    wait_until([&] { return !first_line().empty(); }, 15);
    port_ = first_line();
    if (port_.empty()) ADD_FAILURE() << "stand-in REST API did not start: " << process_.log();
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }
  int port() const { return int(parse_int(port_).value_or(0)); }

  // Replaces the scenario (defaults for what it lacks); clears the record and the registration.
  void scenario(const nlohmann::json& s) {
    HttpResponse r = control("PUT", "/_control/scenario", s.dump());
    EXPECT_EQ(r.status, 200) << r.error << r.body;
  }
  nlohmann::json requests() const { return nlohmann::json::parse(control("GET", "/_control/requests").body); }
  nlohmann::json last_request() const {
    nlohmann::json all = requests();
    return all.empty() ? nlohmann::json() : all.back();
  }
  nlohmann::json state() const { return nlohmann::json::parse(control("GET", "/_control/state").body); }

 private:
  HttpResponse control(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::optional<EnterNetNs> inside;
    if (ns_) inside.emplace(*ns_);
    HttpRequest req;
    req.method = method;
    req.url = url() + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return http_request(req);
  }
  std::string first_line() const {
    std::string log = process_.log();
    auto nl = log.find('\n');
    return nl == std::string::npos ? std::string{} : trim(log.substr(0, nl));
  }
  const NetNs* ns_;
  BackgroundProcess process_;
  std::string port_;
};

}  // namespace zelto::testing
