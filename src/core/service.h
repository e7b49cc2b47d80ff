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
  bool running() const;
  // Console mode: runs until Ctrl+C or SIGTERM (noticed within a second), then stop().
  void run_forever();

  std::optional<std::string> last_error() const;
  double interval() const { return interval_; }
  std::string name() const { return service_class_name(typeid(*this)); }

 protected:
  virtual void tick() = 0;

 private:
  struct Shared;
  void worker(std::shared_ptr<Shared> shared);

  double interval_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  mutable std::mutex error_mu_;
  std::optional<std::string> last_error_;
};

}  // namespace zelto
