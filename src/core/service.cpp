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

// Lives as long as the worker thread that uses it, even when stop() gave up waiting.
struct ThreadService::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool wake = false;
  bool finished = true;
};

ThreadService::ThreadService(std::optional<double> interval)
    : interval_(interval.value_or(60)), shared_(std::make_shared<Shared>()) {}

ThreadService::~ThreadService() {
  stop();
  // A tick that outlived stop() keeps running; the process is ending anyway.
  if (thread_.joinable()) thread_.detach();
}

ThreadService& ThreadService::start() {
  std::unique_lock lock(shared_->mu);
  if (!shared_->finished) return *this;
  if (thread_.joinable()) thread_.join();  // an earlier run that has ended
  shared_->stop = false;
  shared_->wake = false;
  shared_->finished = false;
  lock.unlock();
  thread_ = std::thread([this, s = shared_] { worker(s); });
  std::string n = name().substr(0, 15);
  ::pthread_setname_np(thread_.native_handle(), n.c_str());
  return *this;
}

void ThreadService::worker(std::shared_ptr<Shared> s) {
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->stop) break;
    }
    try {
      tick();
      std::lock_guard lock(error_mu_);
      last_error_.reset();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(error_mu_);
        last_error_ = e.what();
      }
      log::error("{}: {}", name(), e.what());
    } catch (...) {
      {
        std::lock_guard lock(error_mu_);
        last_error_ = "error desconocido";
      }
      log::error("{}: {}", name(), "error desconocido");
    }
    std::unique_lock lock(s->mu);
    s->cv.wait_for(lock, std::chrono::duration<double>(interval_), [&] { return s->wake || s->stop; });
    s->wake = false;
  }
  std::lock_guard lock(s->mu);
  s->finished = true;
  s->cv.notify_all();
}

void ThreadService::trigger() {
  std::lock_guard lock(shared_->mu);
  shared_->wake = true;
  shared_->cv.notify_all();
}

void ThreadService::stop(double timeout) {
  std::unique_lock lock(shared_->mu);
  if (shared_->finished) {
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return;
  }
  shared_->stop = true;
  shared_->wake = true;
  shared_->cv.notify_all();
  bool ended = shared_->cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return shared_->finished; });
  lock.unlock();
  if (ended && thread_.joinable()) thread_.join();
}

bool ThreadService::running() const {
  std::lock_guard lock(shared_->mu);
  return !shared_->finished;
}

void ThreadService::run_forever() {
  InterruptWatch watch;
  start();
  for (;;) {
    std::unique_lock lock(shared_->mu);
    if (shared_->finished || InterruptWatch::interrupted()) break;
    // Slices short enough that an interrupt is noticed well within a second.
    shared_->cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  stop();
}

std::optional<std::string> ThreadService::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

}  // namespace zelto
