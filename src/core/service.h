#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelto {

// The class name of a service object without namespaces: names threads and log lines.
std::string service_class_name(const std::type_info& type);

// While alive, SIGINT and SIGTERM only raise a flag (console mode: Ctrl+C, or systemd stopping
// the unit); the previous handlers come back afterwards.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  static bool interrupted();
  static void reset();
};

// Repeats tick() every `interval` seconds on a thread of its own; trigger() wakes it early.
// start(), stop() and trigger() may be called from any thread at any time. Every subclass
// calls shutdown() first in its destructor (see there).
class ThreadService {
 public:
  explicit ThreadService(std::optional<double> interval = std::nullopt);
  virtual ~ThreadService();
  ThreadService(const ThreadService&) = delete;
  ThreadService& operator=(const ThreadService&) = delete;

  ThreadService& start();
  void trigger();
  // Never interrupts a running tick: waits for it at most `timeout` seconds.
  void stop(double timeout = 10);
  // Stops and waits for the worker however long the tick in progress takes. Subclasses call it
  // first thing in their destructor: after that destructor a tick would run on a half-destroyed
  // object, and the base destructor can no longer stop it in time. (The base destructor does
  // the same as a last resort and reports the omission.)
  void shutdown();
  bool running() const;
  // Console mode: runs until Ctrl+C or SIGTERM (noticed within a second), then stop().
  void run_forever();

  std::optional<std::string> last_error() const;
  double interval() const { return interval_; }
  std::string name() const { return service_class_name(typeid(*this)); }

 protected:
  virtual void tick() = 0;

 private:
  void worker();

  double interval_;
  // The life cycle: every field below, `thread_` included, only under `mu_`.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool wake_ = false;
  bool finished_ = true;
  unsigned run_id_ = 0;  // counts starts: a stop() is done once the run it stopped has ended
  std::thread thread_;
  std::string worker_name_;  // set by start() before the worker exists
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
};

}  // namespace zelto
