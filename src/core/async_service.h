#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/service.h"

namespace zelto {

// Runs one coroutine, main(), on an event loop owned by a thread of its own; stop() cancels it
// through the loop. Tasks that main() starts with spawn() are cancelled and awaited before the
// loop closes. start() and stop() may be called from any thread at any time. Every subclass
// calls shutdown() first in its destructor (see there).
class AsyncService {
 public:
  AsyncService();
  virtual ~AsyncService();
  AsyncService(const AsyncService&) = delete;
  AsyncService& operator=(const AsyncService&) = delete;

  // Starts the worker thread and waits up to 5 s until its loop and main task exist.
  AsyncService& start();
  void stop(double timeout = 10);
  // Cancels main() and waits for the worker however long main() takes to end. Subclasses call
  // it first thing in their destructor: main() runs on the subclass, which the base destructor
  // can no longer reach. (The base destructor does the same as a last resort and reports it.)
  void shutdown();
  bool running() const;
  // Console mode: main() on the calling thread in a loop of its own; Ctrl+C or SIGTERM ends it
  // quietly, any other error reaches the caller.
  void run_forever();

  std::string name() const { return service_class_name(typeid(*this)); }

 protected:
  virtual boost::asio::awaitable<void> main() = 0;
  // Starts a side task on the running loop (call from within main()).
  void spawn(boost::asio::awaitable<void> task);

 private:
  struct Run;
  // Runs main() (signalling `started_` once it exists) and then the clean-up of side tasks; returns main's error, none when it ended
  // normally or by cancellation.
  std::exception_ptr run_loop(Run& run, bool on_worker);
  void worker();
  // Asks the open loop, if any, to cancel main(); under `mu_`.
  void request_cancel();

  // The life cycle: every field below, `thread_` included, only under `mu_`.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Run* current_ = nullptr;  // the run whose loop is open, published once main's task exists
  bool started_ = false;
  bool finished_ = true;
  unsigned run_id_ = 0;  // counts starts: a stop() is done once the run it stopped has ended
  bool stop_requested_ = false;  // a stop() that came before the loop was published
  std::thread thread_;
};

}  // namespace zelto
