#pragma once
// Test fixtures for router tests: the real miniupnpd bed (upnp-bed.sh) under names unique to
// the run, and the fault-injecting IGD (fake_igd.py).
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/bed.h"

namespace zelto::testing {

inline constexpr const char* kLanIp = "192.168.77.2";
inline constexpr const char* kLan2Ip = "192.168.77.3";
inline constexpr const char* kRootUrl = "http://192.168.77.1:5000/rootDesc.xml";

// router, lan, lan2 and wan namespaces with miniupnpd running in router. Everything is
// stopped by PID and deleted on destruction.
class RouterBed {
 public:
  explicit RouterBed(bool secure_mode = true);
  ~RouterBed();
  RouterBed(const RouterBed&) = delete;
  RouterBed& operator=(const RouterBed&) = delete;

  const NetNs& router() const { return *router_; }
  const NetNs& lan() const { return *lan_; }
  const NetNs& lan2() const { return *lan2_; }
  const NetNs& wan() const { return *wan_; }
  const fs::path& dir() const { return dir_.path(); }

  void stop_daemon();
  void start_daemon();
  void set_wan_ip(const std::string& address);
  // upnpc -l from `ns` (without discovery); the listing lines "UDP 51820->192.168.77.2:51820".
  std::string mappings_seen_from(const NetNs& ns) const;
  // upnpc -a from `ns` for its own address.
  void map_from(const NetNs& ns, const std::string& client, int port, const std::string& proto) const;

 private:
  RunResult script(const std::vector<std::string>& args) const;
  TempDir dir_;
  std::unique_ptr<NetNs> router_, lan_, lan2_, wan_;
  bool secure_mode_;
};

// fake_igd.py with a plan (see the script); inside `ns` when given, else on loopback.
class FakeIgd {
 public:
  explicit FakeIgd(nlohmann::json plan, const NetNs* ns = nullptr);
  std::string root_url() const;
  std::vector<nlohmann::json> calls() const;  // {"action", "args"} in order
  int description_fetches() const;
  void stop() { process_->stop(); }

 private:
  TempDir dir_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

// A small HTTP server (http_fixture.py) answering `answer` ("@peer": the caller's address) and
// recording each request target: an echo service or a DDNS provider.
class HttpFixture {
 public:
  HttpFixture(const std::string& answer, const std::string& bind, const NetNs* ns = nullptr, int status = 200);
  int port() const { return port_; }
  std::vector<std::string> requests() const;  // request targets, in order

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace zelto::testing
