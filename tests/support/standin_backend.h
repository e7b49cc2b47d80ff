#pragma once
// The stand-in backend (tests/support/standin_backend/server.py) for the scope of a test:
// started on free loopback ports, scripted and inspected through its control API, stopped by
// PID. restart() brings it back on the same port, as a backend restarting would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http.h"
#include "support/bed.h"

namespace zelto::testing {

class StandinBackend {
 public:
  struct Options {
    std::optional<std::string> shared_key;
    std::optional<fs::path> cert;  // TLS on the backend port with this certificate and key
    std::optional<fs::path> key;
  };

  StandinBackend() : StandinBackend(Options{}) {}
  explicit StandinBackend(Options options) : options_(std::move(options)) { start(0); }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https), the value for --backend-url / backend.url.
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(options_.cert ? "https://" : "http://") + host + ":" + std::to_string(port_);
  }

  nlohmann::json state() const { return control("GET", "/state"); }
  // Connection records of one channel ("status" or "commands"), in order.
  std::vector<nlohmann::json> connections(const std::string& channel) const {
    std::vector<nlohmann::json> out;
    nlohmann::json all = state();  // kept alive: the loop walks a member of it
    for (const auto& c : all["connections"])
      if (c["channel"] == channel) out.push_back(c);
    return out;
  }
  std::vector<nlohmann::json> posts(const std::string& path = "") const {
    std::vector<nlohmann::json> out;
    nlohmann::json all = state();
    for (const auto& p : all["posts"])
      if (path.empty() || p["path"] == path) out.push_back(p);
    return out;
  }
  int open_connections(const std::string& channel) const { return state()["open"][channel].get<int>(); }

  void configure(const nlohmann::json& body) const { control("POST", "/configure", body); }
  // The next connection of `channel` follows `plan` ({"close": 4003}, {"refuse": 403}, ...).
  void plan(const std::string& channel, const nlohmann::json& plan) const {
    configure({{"plans", {{channel, nlohmann::json::array({plan})}}}});
  }
  void send_order(const nlohmann::json& order) const { control("POST", "/send", {{"message", order}}); }
  void send_frame(const std::string& frame, const std::string& channel = "commands") const {
    control("POST", "/send", {{"channel", channel}, {"frame", frame}});
  }
  void send_big_frame(std::size_t size) const { control("POST", "/send", {{"size", size}}); }
  int close(const std::string& channel, int code, const std::string& reason = "") const {
    return control("POST", "/close", {{"channel", channel}, {"code", code}, {"reason", reason}})["closed"].get<int>();
  }
  std::string encrypt(const std::string& plain) const {
    return control("POST", "/encrypt", {{"plain", plain}})["token"].get<std::string>();
  }

  void stop() { process_.reset(); }
  void restart() {
    stop();
    start(port_);
  }

 private:
  void start(int port) {
    fs::path ports_file = dir_ / ("ports-" + std::to_string(++starts_) + ".json");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(ZELTO_SOURCE_DIR) + "/tests/support/standin_backend/server.py",
                                     "--ports-file", ports_file.string(), "--port", std::to_string(port)};
    if (options_.shared_key) argv.insert(argv.end(), {"--shared-key", *options_.shared_key});
    if (options_.cert) argv.insert(argv.end(), {"--cert", options_.cert->string(), "--key", options_.key->string()});
    // A port just released can still be held for a moment: a restart tries a few times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      process_ = std::make_unique<BackgroundProcess>(argv);
      if (wait_until([&] { return fs::exists(ports_file) || !process_->alive(); }, 20) && fs::exists(ports_file)) break;
      process_.reset();
      ::usleep(250000);
    }
    if (!fs::exists(ports_file)) {
      ADD_FAILURE() << "stand-in backend did not start";
      return;
    }
    auto ports = nlohmann::json::parse(slurp(ports_file));
    port_ = ports["port"].get<int>();
    control_port_ = ports["control_port"].get<int>();
  }

  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers = {{"Content-Type", "application/json"}};
    }
    r.timeout_seconds = 10;
    HttpResponse answer = http_request(r);
    if (!answer.success()) {
      ADD_FAILURE() << "stand-in control " << path << ": " << answer.error << " " << answer.status;
      return nlohmann::json::object();
    }
    return nlohmann::json::parse(answer.body, nullptr, false);
  }

  Options options_;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int starts_ = 0;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace zelto::testing
