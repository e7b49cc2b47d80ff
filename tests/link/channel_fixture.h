#pragma once
// What the channel tests share: settings aimed at the stand-in backend, a WireGuard backend
// whose answers the test sets, a loop runner for the channel coroutines, and a test CA.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/process.h"
#include "link/notify.h"
#include "network/echo_fixture.h"
#include "support/bed.h"
#include "support/standin_backend.h"

namespace zelto::testing {

// Answers set by the test; every call counted.
class FakeWireGuard : public wireguard::WireGuardBackend {
 public:
  std::string name() const override { return "native"; }
  std::string interface() const override { return "wgtest0"; }
  wireguard::ClientRecord add_client(const std::string& name, int) override { return {.name = name}; }
  bool remove_client(const std::string&) override { return true; }
  fs::path client_conf_path(const std::string& name) const override { return "/nonexistent/" + name + ".conf"; }
  std::vector<std::string> list_clients() override { return {}; }
  wireguard::ConnectedClients connected_clients() override {
    if (fail_listing) throw wireguard::WireGuardError("wg no responde");
    return {.rows = rows};
  }
  bool is_running() override {
    if (fail_running) throw wireguard::WireGuardError("estado desconocido");
    return running;
  }
  std::atomic<bool> fail_listing = false;
  std::atomic<bool> fail_running = false;
  std::atomic<bool> running = false;
  std::vector<wireguard::ClientRow> rows;
};

// Settings for a context talking to `backend_url`: data in `data_dir`, echo services and the
// router lookups aimed at a closed loopback port so that the slow parts answer at once.
inline Settings channel_settings(const std::string& backend_url, const fs::path& data_dir, bool verify_ssl = true) {
  YAML::Node d(YAML::NodeType::Map);
  d["backend"]["url"] = backend_url;
  d["backend"]["verify_ssl"] = verify_ssl;
  d["data_dir"] = data_dir.string();
  d["device_id"] = "dev-1";
  d["upnp_conf"] = (data_dir / "UPNP_conf.yaml").string();
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
  d["network"]["public_ip_services"].push_back(closed);
  d["network"]["probe_host"] = "127.0.0.1";
  d["network"]["probe_port"] = closed_loopback_port();
  d["upnp"]["discovery_ms"] = 100;
  d["upnp"]["root_url"] = closed;
  return Settings(d);
}

inline std::shared_ptr<NotifyContext> fast_context(const Settings& settings, const std::string& ws_token = "tok+/=") {
  auto ctx = std::make_shared<NotifyContext>();
  ctx->settings = settings;
  ctx->device_token = "device-token";
  ctx->email = "owner@example.org";
  ctx->ws_token = ws_token;
  ctx->backend = std::make_shared<FakeWireGuard>();
  ctx->timings = {.status_interval = 0.05, .reconnect_delay = 0.1, .retired_delay = 1.5,
                  .ping_interval = 0.2, .ping_timeout = 0.6, .internet_wait = 0.1};
  return ctx;
}

// Runs coroutines on an event loop thread with a worker pool; stop() cancels them and waits.
class LoopRunner {
 public:
  LoopRunner() = default;
  ~LoopRunner() { stop(); }
  void spawn(std::function<boost::asio::awaitable<void>(boost::asio::thread_pool&)> make) {
    auto& slot = signals_.emplace_back();
    ++running_;
    boost::asio::co_spawn(io_, make(pool),
                          boost::asio::bind_cancellation_slot(slot.slot(), [this](std::exception_ptr e) {
                            if (e) {
                              try {
                                std::rethrow_exception(e);
                              } catch (const boost::system::system_error& se) {
                                if (se.code() != boost::asio::error::operation_aborted) failure = se.what();
                              } catch (const std::exception& ex) {
                                failure = ex.what();
                              }
                            }
                            --running_;
                          }));
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, [this] {
      for (auto& s : signals_) s.emit(boost::asio::cancellation_type::terminal);
    });
    thread_.join();
    pool.join();
  }
  boost::asio::thread_pool pool{2};
  std::string failure;  // an error other than cancellation that ended a coroutine

 private:
  boost::asio::io_context io_;
  std::list<boost::asio::cancellation_signal> signals_;
  std::atomic<int> running_ = 0;
  std::thread thread_;
};

// A CA and a certificate for "localhost" / 127.0.0.1 signed by it, made with the openssl tool.
struct TestCa {
  explicit TestCa(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    auto run = [](const std::vector<std::string>& argv) {
      auto r = run_process(argv);
      if (!r.ok()) ADD_FAILURE() << argv[1] << ": " << r.err;
    };
    fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
         "2", "-subj", "/CN=Test CA", "-keyout", ca_key.string(), "-out", ca.string()});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
         "/CN=localhost", "-keyout", key.string(), "-out", csr.string()});
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
         "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out", cert.string()});
  }
  fs::path ca, cert, key;
};

}  // namespace zelto::testing
