#pragma once
// The two channels as one long-running service, and the context they share; a host
// application embeds these with its own hooks, the notify program with the relay's.
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/async_service.h"
#include "link/command_loop.h"
#include "link/notify.h"

namespace zelto {

struct ContextOptions {
  std::optional<std::string> ws_token;
  std::optional<std::string> key;
  std::optional<Settings> settings;
  UpnpService* upnp_service = nullptr;
  std::shared_ptr<wireguard::WireGuardBackend> backend;
  std::function<void(const nlohmann::json&)> on_relay_change;
  std::function<void(const nlohmann::json&)> on_plan_change;
};

// Builds the connection token (TokenError) and picks the platform's WireGuard backend when
// none is given (WireGuardError for a kind not served). relay_status and on_unlinked stay
// unset: the caller sets them.
std::shared_ptr<NotifyContext> build_context(const std::string& device_token, const std::string& email,
                                             ContextOptions options = {});

class NotifyService : public AsyncService {
 public:
  // Blocking work (status messages, snapshots, orders, the Internet probe) shares two worker
  // threads: enough for one order beside one status message.
  static constexpr int WORKER_THREADS = 2;

  explicit NotifyService(std::shared_ptr<NotifyContext> ctx, OrderHandler handler = handle_message);
  ~NotifyService() override;

  NotifyContext& ctx() { return *ctx_; }

 protected:
  boost::asio::awaitable<void> main() override;

 private:
  std::shared_ptr<NotifyContext> ctx_;
  OrderHandler handler_;
  boost::asio::thread_pool pool_{WORKER_THREADS};
};

}  // namespace zelto
