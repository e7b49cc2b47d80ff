#include "core/async_service.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>

#include "common/log.h"

namespace zelto {

namespace asio = boost::asio;

struct AsyncService::Run {
  asio::io_context ctx;
  asio::cancellation_signal main_signal;
  struct Task {
    asio::cancellation_signal signal;
    bool done = false;
  };
  std::list<Task> tasks;
  bool main_done = false;
  bool closed = false;
};

namespace {

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "error desconocido";
  }
}

}  // namespace

AsyncService::AsyncService() = default;

AsyncService::~AsyncService() {
  bool alive;
  {
    std::lock_guard lock(mu_);
    alive = !finished_;
  }
  if (alive) log::error("AsyncService destruido con su hilo en marcha: la subclase debe llamar a shutdown()");
  shutdown();
}

void AsyncService::spawn(asio::awaitable<void> task) {
  Run* run;
  {
    std::lock_guard lock(mu_);
    run = current_;
  }
  if (!run) throw std::logic_error("spawn() outside a running service");
  auto& t = run->tasks.emplace_back();
  asio::co_spawn(run->ctx, std::move(task), asio::bind_cancellation_slot(t.signal.slot(), [&t](std::exception_ptr) {
                   // Errors of side tasks are collected, not raised: main decides the outcome.
                   t.done = true;
                 }));
}

void AsyncService::request_cancel() {
  if (!current_ || current_->closed) return;
  Run* run = current_;
  // The loop's own thread does the cancelling; a loop already closing simply drops it.
  asio::post(run->ctx, [this, run] {
    bool open;
    {
      std::lock_guard l(mu_);
      open = current_ == run;
    }
    // On the loop's thread the run is alive; emitting outside the lock lets handlers use it.
    if (open && !run->main_done) run->main_signal.emit(asio::cancellation_type::terminal);
  });
}

std::exception_ptr AsyncService::run_loop(Run& run, bool on_worker) {
  std::exception_ptr main_error;
  asio::co_spawn(run.ctx, main(), asio::bind_cancellation_slot(run.main_signal.slot(), [&](std::exception_ptr e) {
                   main_error = e;
                   run.main_done = true;
                 }));
  {
    // Published only now that main's task exists: a stop() from here on reaches it, and one
    // that came earlier is carried out at once.
    std::lock_guard lock(mu_);
    current_ = &run;
    if (on_worker) {
      started_ = true;
      if (stop_requested_) request_cancel();
    }
  }
  cv_.notify_all();
  std::optional<asio::signal_set> signals;
  if (!on_worker) {
    signals.emplace(run.ctx, SIGINT, SIGTERM);
    signals->async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) run.main_signal.emit(asio::cancellation_type::terminal);
    });
  }
  while (!run.main_done && run.ctx.run_one()) {
  }
  if (signals) signals->cancel();
  for (auto& t : run.tasks)
    if (!t.done) t.signal.emit(asio::cancellation_type::terminal);
  auto all_done = [&] {
    for (auto& t : run.tasks)
      if (!t.done) return false;
    return true;
  };
  while (!all_done() && run.ctx.run_one()) {
  }
  if (signals) {
    signals.reset();
    run.ctx.poll();
  }
  {
    std::lock_guard lock(mu_);
    run.closed = true;
    if (current_ == &run) current_ = nullptr;
  }
  run.ctx.stop();
  if (is_cancellation(main_error)) return nullptr;
  return main_error;
}

void AsyncService::worker() {
  auto run = std::make_unique<Run>();
  std::exception_ptr error = run_loop(*run, true);
  if (error) log::error("{} termino con error: {}", name(), describe(error));
  run.reset();
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

AsyncService& AsyncService::start() {
  std::unique_lock lock(mu_);
  if (!finished_) return *this;
  // An earlier worker that has ended: it takes `mu_` no more, so joining under it is safe.
  if (thread_.joinable()) thread_.join();
  started_ = false;
  finished_ = false;
  stop_requested_ = false;
  ++run_id_;
  thread_ = std::thread([this] { worker(); });
  std::string n = name().substr(0, 15);
  ::pthread_setname_np(thread_.native_handle(), n.c_str());
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ || finished_; });
  return *this;
}

void AsyncService::stop(double timeout) {
  std::unique_lock lock(mu_);
  request_cancel();
  if (!finished_) {
    stop_requested_ = true;
    // A start() from another thread may begin a new run as soon as this one has ended.
    unsigned stopping = run_id_;
    auto ended = [&] { return finished_ || run_id_ != stopping; };
    if (!cv_.wait_for(lock, std::chrono::duration<double>(timeout), ended) || !finished_) return;
  }
  if (thread_.joinable()) thread_.join();
}

void AsyncService::shutdown() {
  std::unique_lock lock(mu_);
  request_cancel();
  if (!finished_) stop_requested_ = true;
  cv_.wait(lock, [&] { return finished_; });
  if (thread_.joinable()) thread_.join();
}

bool AsyncService::running() const {
  std::lock_guard lock(mu_);
  return !finished_;
}

void AsyncService::run_forever() {
  Run run;
  std::exception_ptr error = run_loop(run, false);
  if (error) std::rethrow_exception(error);
}

}  // namespace zelto
