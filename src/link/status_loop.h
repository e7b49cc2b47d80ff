#pragma once
// The status channel: a status message every STATUS_INTERVAL seconds, the snapshot after each.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>

#include "link/notify.h"
#include "link/websocket.h"

namespace zelto {

using StatusBuilder = std::function<nlohmann::ordered_json(NotifyContext&, bool include_diagnose)>;

// Runs until cancelled; blocking work goes to `pool`. `build` is the message builder (tests
// pass their own to see when the diagnosis is asked for).
boost::asio::awaitable<void> status_loop(NotifyContext& ctx, boost::asio::thread_pool& pool,
                                         StatusBuilder build = build_status_message);

// Shared by both channels: a message as one JSON text (ASCII, bad UTF-8 replaced), and a pause
// that cancellation ends.
std::string dump_message(const nlohmann::ordered_json& message);
boost::asio::awaitable<void> pause_seconds(double seconds);

// How a connection of either channel ended: the warning under the channel's tag, a close counted
// toward retirement, the channel's flag cleared, then the pause before the next attempt. A
// cancellation goes on to the caller first.
boost::asio::awaitable<void> tras_la_conexion(NotifyContext& ctx, const char* tag, const char* flag,
                                              const std::optional<ws::ConnectionClosed>& closed,
                                              const std::string& error);

}  // namespace zelto
