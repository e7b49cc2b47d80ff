#pragma once
// Runs blocking work on the channels' worker pool while the calling coroutine waits, so the
// event loop keeps answering pings meanwhile. An error of the work reaches the awaiting side.
// Work that has started is never interrupted: cancelling the awaiting coroutine takes effect
// once the work is done (the cancellation is not carried across to the pool's thread).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace zelto {

// `work` is a named object of the caller that outlives the wait. It is taken by reference on
// purpose: g++ 12 can destroy twice a temporary with non-trivial members (a lambda holding a
// JSON order) that sits in a co_await expression; a reference leaves nothing to destroy.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F& work) {
  using R = std::invoke_result_t<F&>;
  F* job = &work;
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(),
      [job]() -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          co_return;
        } else {
          co_return (*job)();
        }
      },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace zelto
