/*
 * Builds the shared context from the given options or from defaults, and runs both backend
 * channels over it as one service. main first probes for Internet access on the worker pool,
 * pausing between failed probes. It then runs the status loop and the command loop side by side,
 * with their blocking work on the same two-thread pool. The destructor shuts the service down
 * before joining the pool, so orders still running finish while the context is alive.
 */
#include "link/notify_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <exception>

#include "common/log.h"
#include "link/blocking.h"
#include "link/status_loop.h"
#include "link/token.h"
#include "network/netutil.h"

namespace zelto {

std::shared_ptr<NotifyContext> build_context(const std::string& device_token, const std::string& email,
                                             ContextOptions options) {
  auto ctx = std::make_shared<NotifyContext>();
  // Settings that are not given are loaded from the default config.yaml.
  ctx->settings = options.settings ? *options.settings : Settings::load();
  ctx->device_token = device_token;
  ctx->email = email;
  // Built before the backend is chosen, so a token error stops construction before any backend is
  // set up.
  ctx->ws_token = build_ws_token(device_token, email, options.ws_token, options.key, ctx->settings.key_file());
  ctx->backend = options.backend ? options.backend : wireguard::get_backend(ctx->settings);
  ctx->upnp_service = options.upnp_service;
  ctx->on_relay_change = std::move(options.on_relay_change);
  ctx->on_plan_change = std::move(options.on_plan_change);
  return ctx;
}

NotifyService::NotifyService(std::shared_ptr<NotifyContext> ctx, OrderHandler handler)
    : ctx_(std::move(ctx)), handler_(std::move(handler)) {}

NotifyService::~NotifyService() {
  // The loop must stop first, or it could keep queueing work on the pool that join waits for.
  shutdown();
  // The loop is gone; wait for work still on the pool (an order in progress) before the
  // context it uses can go.
  pool_.join();
}

boost::asio::awaitable<void> NotifyService::main() {
  using namespace boost::asio::experimental::awaitable_operators;
  NotifyContext& ctx = *ctx_;
  for (;;) {
    auto probe = [&ctx] { return there_is_connection(ctx.settings); };
    // The probe blocks, so it runs on the pool and leaves the executor free for cancellation.
    bool online = co_await run_blocking(pool_, probe);
    if (online) break;
    log::info("Esperando conexion a Internet...");
    // Marks the status channel down while waiting, so snapshots taken meanwhile do not show an old
    // connection.
    ctx.state.set("status_connected", false);
    co_await pause_seconds(ctx.timings.internet_wait);
  }
  try {
    // status_loop has no normal return, so this wait ends only with an exception, such as the
    // cancellation that stopping brings.
    co_await (status_loop(ctx, pool_) && command_loop(ctx, pool_, handler_));
  } catch (const boost::asio::multiple_exceptions& e) {
    // Stopping cancels both channels; the first one's error (a cancellation) tells how it ended.
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace zelto
