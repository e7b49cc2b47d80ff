#pragma once
// The command channel: orders from the backend, one at a time, each on a worker thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "link/notify.h"
#include "link/zelto_manager.h"

namespace zelto {

using OrderHandler = std::function<std::string(NotifyContext&, const nlohmann::json& order)>;

// Runs until cancelled. `handler` runs each order (tests pass their own).
boost::asio::awaitable<void> command_loop(NotifyContext& ctx, boost::asio::thread_pool& pool,
                                          OrderHandler handler = handle_message);

// A text as a quoted literal with escapes ('abc', "it's", 'a\nb'), for log lines about
// frames that came from outside.
std::string quoted_literal(std::string_view utf8);

}  // namespace zelto
