#pragma once
// The status channel: a status message every STATUS_INTERVAL seconds, the snapshot after each.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>

#include "link/notify.h"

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

}  // namespace zelto
