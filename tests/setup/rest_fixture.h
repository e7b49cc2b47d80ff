#pragma once
// The stand-in account REST API (tests/support/standin_backend/rest.py), with its scenario set
// and its record of requests read through its control routes. Either rest.py alone on this
// machine's loopback, or the whole stand-in backend (server.py, which loads rest.py) on the
// loopback of a namespace the test made, for a machine that lives in that namespace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/http.h"
#include "common/text.h"
#include "support/bed.h"

namespace zelto::testing {

inline const std::string STANDIN_DIR = std::string(ZELTO_SOURCE_DIR) + "/tests/support/standin_backend/";

class RestBackend {
 public:
  // rest.py alone; it prints its port on its first line.
  RestBackend() : process_(std::make_unique<BackgroundProcess>(std::vector<std::string>{"/usr/bin/python3", STANDIN_DIR + "rest.py"})) {
    wait_until([&] { return !first_line().empty(); }, 15);
    port_ = int(parse_int(first_line()).value_or(0));
    if (port_ == 0) ADD_FAILURE() << "stand-in REST API did not start: " << process_->log();
  }
  // server.py inside `ns`; the control calls are made from inside it too.
  explicit RestBackend(const NetNs& ns) : ns_(&ns) {
    fs::path ports = dir_ / "ports.json";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", STANDIN_DIR + "server.py", "--ports-file", ports.string()}, &ns);
    wait_until([&] { return fs::exists(ports); }, 15);
    if (!fs::exists(ports)) {
      ADD_FAILURE() << "stand-in backend did not start: " << process_->log();
      return;
    }
    auto p = nlohmann::json::parse(slurp(ports));
    port_ = p["port"].get<int>();
    control_port_ = p["control_port"].get<int>();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Replaces the scenario (defaults for what it lacks); clears the record and the registration.
  void scenario(const nlohmann::json& s) {
    HttpResponse r = control("PUT", port_, "/_control/scenario", s.dump());
    EXPECT_EQ(r.status, 200) << r.error << r.body;
  }
  nlohmann::json requests() const { return nlohmann::json::parse(control("GET", port_, "/_control/requests").body); }
  nlohmann::json last_request() const {
    nlohmann::json all = requests();
    return all.empty() ? nlohmann::json() : all.back();
  }
  nlohmann::json state() const { return nlohmann::json::parse(control("GET", port_, "/_control/state").body); }
  // The form posts server.py recorded (the whole stand-in backend only).
  nlohmann::json posts() const { return nlohmann::json::parse(control("GET", control_port_, "/state").body)["posts"]; }

 private:
  HttpResponse control(const std::string& method, int port, const std::string& path, const std::string& body = "") const {
    std::optional<EnterNetNs> inside;
    if (ns_) inside.emplace(*ns_);
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return http_request(req);
  }
  std::string first_line() const {
    std::string log = process_->log();
    auto nl = log.find('\n');
    return nl == std::string::npos ? std::string{} : trim(log.substr(0, nl));
  }
  const NetNs* ns_ = nullptr;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace zelto::testing
