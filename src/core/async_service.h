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
// loop closes.
class AsyncService {
 public:
  AsyncService();
  virtual ~AsyncService();
  AsyncService(const AsyncService&) = delete;
  AsyncService& operator=(const AsyncService&) = delete;

  // Starts the worker thread and waits up to 5 s until its loop and main task exist.
  AsyncService& start();
  void stop(double timeout = 10);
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
  std::exception_ptr run_loop(Run& run, bool handle_signals);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Run* current_ = nullptr;  // the run whose loop is open, if any
  bool started_ = false;
  bool finished_ = true;
  std::thread thread_;
};

}  // namespace zelto
