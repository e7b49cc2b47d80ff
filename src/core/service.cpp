#include "core/service.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "common/log.h"

namespace zelto {
namespace {

volatile sig_atomic_t g_interrupted = 0;
std::mutex g_watch_mu;
int g_watch_depth = 0;
struct sigaction g_old_int, g_old_term;

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

std::string service_class_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  auto pos = name.rfind("::");
  return pos == std::string::npos ? name : name.substr(pos + 2);
}

InterruptWatch::InterruptWatch() {
  std::lock_guard lock(g_watch_mu);
  if (g_watch_depth++ == 0) {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &g_old_int);
    ::sigaction(SIGTERM, &sa, &g_old_term);
  }
}

InterruptWatch::~InterruptWatch() {
  std::lock_guard lock(g_watch_mu);
  if (--g_watch_depth == 0) {
    ::sigaction(SIGINT, &g_old_int, nullptr);
    ::sigaction(SIGTERM, &g_old_term, nullptr);
  }
}

bool InterruptWatch::interrupted() { return g_interrupted != 0; }
void InterruptWatch::reset() { g_interrupted = 0; }

ThreadService::ThreadService(std::optional<double> interval) : interval_(interval.value_or(60)) {}

ThreadService::~ThreadService() {
  bool alive;
  {
    std::lock_guard lock(mu_);
    alive = !finished_;
  }
  // The subclass is already gone: a tick now would be undefined. Never leave the worker
  // behind, though: it would go on using this object's memory.
  if (alive) log::error("ThreadService destruido con su hilo en marcha: la subclase debe llamar a shutdown()");
  shutdown();
}

ThreadService& ThreadService::start() {
  std::lock_guard lock(mu_);
  if (!finished_) return *this;
  // An earlier worker that has ended: it takes `mu_` no more, so joining under it is safe.
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  wake_ = false;
  finished_ = false;
  ++run_id_;
  // Read here, on a whole object: the worker never looks at the dynamic type itself.
  worker_name_ = name();
  thread_ = std::thread([this] { worker(); });
  ::pthread_setname_np(thread_.native_handle(), worker_name_.substr(0, 15).c_str());
  return *this;
}

void ThreadService::worker() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    try {
      tick();
      std::lock_guard l(error_mu_);
      last_error_.reset();
    } catch (const std::exception& e) {
      {
        std::lock_guard l(error_mu_);
        last_error_ = e.what();
      }
      log::error("{}: {}", worker_name_, e.what());
    } catch (...) {
      {
        std::lock_guard l(error_mu_);
        last_error_ = "error desconocido";
      }
      log::error("{}: {}", worker_name_, "error desconocido");
    }
    lock.lock();
    cv_.wait_for(lock, std::chrono::duration<double>(interval_), [&] { return wake_ || stop_; });
    wake_ = false;
  }
  finished_ = true;
  cv_.notify_all();
}

void ThreadService::trigger() {
  std::lock_guard lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

void ThreadService::stop(double timeout) {
  std::unique_lock lock(mu_);
  if (!finished_) {
    stop_ = true;
    wake_ = true;
    cv_.notify_all();
    // A start() from another thread may begin a new run as soon as this one has ended.
    unsigned stopping = run_id_;
    auto ended = [&] { return finished_ || run_id_ != stopping; };
    if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout), ended) || !finished_) return;
  }
  if (thread_.joinable()) thread_.join();
}

void ThreadService::shutdown() {
  std::unique_lock lock(mu_);
  stop_ = true;
  wake_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return finished_; });
  if (thread_.joinable()) thread_.join();
}

bool ThreadService::running() const {
  std::lock_guard lock(mu_);
  return !finished_;
}

void ThreadService::run_forever() {
  InterruptWatch watch;
  start();
  {
    std::unique_lock lock(mu_);
    // Slices short enough that an interrupt is noticed well within a second.
    while (!finished_ && !InterruptWatch::interrupted()) cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  stop();
}

std::optional<std::string> ThreadService::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

}  // namespace zelto
