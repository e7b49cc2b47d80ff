// The status channel and what both channels share: the message, the snapshot, the connection
// options, the rejection counting and the reconnection pause.
#include "link/notify.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "common/atomic_file.h"
#include "common/log.h"
#include "core/version.h"
#include "link/blocking.h"
#include "link/status_loop.h"
#include "link/sysinfo.h"
#include "link/websocket.h"
#include "network/check_router_public_ip.h"
#include "network/netinfo.h"
#include "network/netutil.h"
#include "upnp/upnp.h"
#include "wireguard/tunnel.h"

namespace zelto {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

// The interface whose transfer counters relay_traffic reports.
constexpr const char* RELAY_INTERFACE = "wg-relay";

// Absent, null and {} all become {}, so readers of these keys always find an object in those
// cases; arrays, strings and numbers pass through unchanged.
json object_or_empty(const std::optional<json>& value) {
  if (!value || value->is_null() || (value->is_object() && value->empty())) return json::object();
  return *value;
}

}  // namespace

// Indent -1 and ensure_ascii give one compact line of ASCII text with non-ASCII characters
// escaped.
std::string dump_message(const json& message) {
  // A value that JSON cannot carry as is (bad UTF-8) goes as its replacement text.
  return message.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Any failure reports the server as running, so an unreadable state never shows as a down server.
bool servidor_en_marcha(NotifyContext& ctx) {
  try {
    return ctx.backend->is_running();
  } catch (const std::exception& e) {
    log::warning("no se pudo saber si el servidor esta en marcha: {}", e.what());
    return true;
  }
}

// Zero traffic in both directions gives the same {} as an unreadable tunnel, so the two cases
// cannot be told apart in the message.
json relay_traffic(NotifyContext& ctx) {
  try {
    auto info = wireguard::tunnel::handshake(RELAY_INTERFACE);
    if (info.rx == 0 && info.tx == 0) return json::object();
    return json{{"rx", info.rx}, {"tx", info.tx}};
  } catch (const std::exception& e) {
    log::debug("no se pudo leer el trafico del relay: {}", e.what());
    return json::object();
  }
}

// With include_diagnose false, the UPnP diagnosis and the link information are computed only when
// not yet cached. status_loop asks for them on messages 0, 6, 12 and so on; with the 20-second
// default interval, that is once every two minutes.
json build_status_message(NotifyContext& ctx, bool include_diagnose) {
  const Settings& s = ctx.settings;
  std::optional<std::string> public_ip = get_public_ip(s);
  if (include_diagnose || !ctx.state.contains("upnp")) ctx.state.set("upnp", diagnose(s).to_json());
  if (include_diagnose || !ctx.state.contains("link")) ctx.state.set("link", to_json(link_info()));

  json users = json::array();
  // A failed client listing leaves the array empty, so the message is still sent.
  try {
    users = ctx.backend->connected_clients().to_json();
  } catch (const std::exception& e) {
    log::warning("connected_clients: {}", e.what());
  }
  json ports = json::object();
  // Each port name maps to whether it is active, as ports_status reports for the UPnP
  // configuration.
  for (const auto& [name, active] : ports_status(s.upnp_conf())) ports[name] = active;

  json m = json::object();
  m["type"] = "connected_users_update";
  m["system"] = system_info(s, public_ip);  // looks the address up again only when none was found
  m["connected_users"] = std::move(users);
  m["ports_status"] = std::move(ports);
  m["upnp"] = ctx.state.get("upnp").value_or(json());
  // null rather than a missing key when no address was found, so the message always carries these
  // fields.
  m["public_ip"] = public_ip ? json(*public_ip) : json();
  auto local_ip = get_local_ip(s);
  m["local_ip"] = local_ip ? json(*local_ip) : json();
  m["link"] = object_or_empty(ctx.state.get("link"));
  m["device_type"] = s.device_type();
  m["device_id"] = s.device_id();
  m["agent_version"] = AGENT_VERSION;
  m["server_running"] = servidor_en_marcha(ctx);
  m["relay_traffic"] = relay_traffic(ctx);
  return m;
}

void guardar_estado(NotifyContext& ctx, const json& message) {
  json relay = json::object();
  // A missing or failing relay hook leaves "relay" as {}.
  if (ctx.relay_status) {
    try {
      relay = object_or_empty(ctx.relay_status());
    } catch (const std::exception& e) {
      log::debug("estado del relay: {}", e.what());
    }
  }
  auto member = [&](const char* key) { return message.contains(key) ? message[key] : json(); };
  json snapshot = json::object();
  // Seconds since the epoch, with the fraction kept.
  snapshot["ts"] = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  snapshot["status_connected"] = ctx.state.flag("status_connected");
  snapshot["commands_connected"] = ctx.state.flag("commands_connected");
  snapshot["server_running"] = member("server_running");
  snapshot["public_ip"] = member("public_ip");
  snapshot["local_ip"] = member("local_ip");
  snapshot["link"] = object_or_empty(member("link"));
  snapshot["upnp"] = object_or_empty(member("upnp"));
  snapshot["relay"] = std::move(relay);

  fs::path dir = ctx.settings.data_dir();
  fs::path target = dir / ESTADO_FILE;
  try {
    // The temporary file sits in the same directory as the target, so it can replace estado.json
    // without a half-written file showing.
    write_file_atomic(target, dump_message(snapshot), kPublicMode, dir / (std::string(ESTADO_FILE) + ".tmp"));
  } catch (const std::exception& e) {
    log::debug("no se pudo guardar el estado en {}: {}", target.string(), e.what());
  }
}

ws::ConnectOptions ws_connect_kwargs(const Settings& settings, const ChannelTimings& timings) {
  ws::ConnectOptions options;
  options.ping_interval = timings.ping_interval;
  options.ping_timeout = timings.ping_timeout;
  // A backend without a secure scheme gets no TLS; a secure one is verified unless verify_ssl is
  // off.
  if (!settings.backend_secure())
    options.tls = ws::TlsMode::None;
  else if (!settings.verify_ssl())
    options.tls = ws::TlsMode::NoVerify;
  else
    options.tls = ws::TlsMode::Verify;
  return options;
}

void anotar_cierre(NotifyContext& ctx, std::optional<int> close_code) {
  // Only code 4003 counts. Other codes, and closes without a code, neither add to the count nor
  // reset it.
  if (close_code != 4003) return;
  // The count is reset to 0 after each status message that is sent and saved. For example, a first
  // 4003 close logs 1/2 and returns; a second one before the next message reaches 2 and retires
  // the machine.
  json count = ctx.state.update("rechazos_4003", [](std::optional<json> old) {
    long long n = old && old->is_number_integer() ? old->get<long long>() : 0;
    return json(n + 1);
  });
  log::warning("Zelto dice que este equipo ya no es el servidor de la cuenta ({}/{})", count.get<long long>(),
               RECHAZOS_PARA_RETIRARSE);
  if (count.get<long long>() < RECHAZOS_PARA_RETIRARSE) return;
  // Test and set in one access: however many closes race here, one of them retires.
  bool first = false;
  ctx.state.update("retirado", [&](std::optional<json> old) {
    first = !(old && old->is_boolean() && old->get<bool>());
    return json(true);
  });
  if (!first) return;
  log::warning("Este equipo ya no sirve la cuenta: se retira.");
  // A failing retirement is only logged; "retirado" stays true regardless.
  if (ctx.on_unlinked) {
    try {
      ctx.on_unlinked();
    } catch (const std::exception& e) {
      log::warning("al retirarse: {}", e.what());
    }
  }
}

double espera_reconexion(const NotifyContext& ctx) {
  // Once retired, both channels wait retired_delay (300 seconds by default) instead of
  // reconnect_delay (5) between attempts; nothing in this file clears the flag.
  return ctx.state.flag("retirado") ? ctx.timings.retired_delay : ctx.timings.reconnect_delay;
}

namespace {

// Reads the coroutine's own cancellation state; it is checked after a failure so that a stop is
// not mistaken for a lost connection.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Fractional seconds convert to the clock's units, so 0.5 waits 500 ms. With use_awaitable, a
// cancelled wait throws out of the coroutine.
asio::awaitable<void> pause_seconds(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> status_loop(NotifyContext& ctx, asio::thread_pool& pool, StatusBuilder build) {
  // Built once per run; the token and device id in the query do not change between reconnections.
  const std::string url = ctx.settings.ws_url("ws/zelto-notify/") + "?" + ctx.query();
  const ws::ConnectOptions options = ws_connect_kwargs(ctx.settings, ctx.timings);
  for (;;) {
    std::optional<ws::ConnectionClosed> closed;
    std::string error;
    try {
      ws::Connection conn = co_await ws::Connection::open(url, options);
      log::info("[estado] conectado a {}", ctx.settings.backend_host());
      ctx.state.set("status_connected", true);
      // The counter restarts with each connection, so the first message after every reconnection
      // carries a fresh diagnosis.
      for (long counter = 0;; ++counter) {
        bool diagnose_now = counter % DIAGNOSE_EVERY == 0;
        // Captures by reference are kept alive because the coroutine waits for the job before
        // moving on.
        auto build_job = [&ctx, &build, diagnose_now] { return build(ctx, diagnose_now); };
        json built = co_await run_blocking(pool, build_job);
        // Shared ownership lets the save job on the pool thread keep the message alive
        // independently of this frame.
        auto message = std::make_shared<const json>(std::move(built));
        std::string text = dump_message(*message);
        co_await conn.send_text(text);
        ctx.state.set("last_status", *message);
        auto save_job = [&ctx, message] { guardar_estado(ctx, *message); };
        co_await run_blocking(pool, save_job);
        // Reset only after a message was both sent and saved.
        ctx.state.set("rechazos_4003", 0);
        // The pause ends early when the backend closes, so a close is counted at once.
        if (co_await conn.wait_closed(ctx.timings.status_interval)) throw conn.close_error();
      }
    } catch (const ws::ConnectionClosed& e) {
      closed = e;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // After a cancellation, the loop ends with operation_aborted instead of counting a close and
    // reconnecting.
    if (co_await cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
    if (closed) {
      log::warning("[estado] conexion cerrada: {}", closed->what());
      anotar_cierre(ctx, closed->code());
    } else {
      log::warning("[estado] error: {}", error);
    }
    // Cleared before the pause, so snapshots written meanwhile by the other channel show the
    // status channel as down.
    ctx.state.set("status_connected", false);
    co_await pause_seconds(espera_reconexion(ctx));
  }
}

}  // namespace zelto
