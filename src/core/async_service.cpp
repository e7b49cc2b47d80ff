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
  stop();
  if (thread_.joinable()) thread_.detach();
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

std::exception_ptr AsyncService::run_loop(Run& run, bool handle_signals) {
  std::exception_ptr main_error;
  {
    std::lock_guard lock(mu_);
    current_ = &run;
  }
  asio::co_spawn(run.ctx, main(), asio::bind_cancellation_slot(run.main_signal.slot(), [&](std::exception_ptr e) {
                   main_error = e;
                   run.main_done = true;
                 }));
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  cv_.notify_all();
  std::optional<asio::signal_set> signals;
  if (handle_signals) {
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

AsyncService& AsyncService::start() {
  std::unique_lock lock(mu_);
  if (!finished_) return *this;
  if (thread_.joinable()) {
    lock.unlock();
    thread_.join();
    lock.lock();
  }
  started_ = false;
  finished_ = false;
  thread_ = std::thread([this] {
    auto run = std::make_unique<Run>();
    std::exception_ptr error = run_loop(*run, false);
    if (error) log::error("{} termino con error: {}", name(), describe(error));
    run.reset();
    std::lock_guard l(mu_);
    finished_ = true;
    cv_.notify_all();
  });
  std::string n = name().substr(0, 15);
  ::pthread_setname_np(thread_.native_handle(), n.c_str());
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ || finished_; });
  return *this;
}

void AsyncService::stop(double timeout) {
  std::unique_lock lock(mu_);
  if (current_ && !current_->closed) {
    Run* run = current_;
    // The loop's own thread does the cancelling; a loop already closing simply drops it.
    asio::post(run->ctx, [this, run] {
      std::lock_guard l(mu_);
      if (current_ == run && !run->main_done) run->main_signal.emit(asio::cancellation_type::terminal);
    });
  }
  if (finished_) {
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return;
  }
  bool ended = cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return finished_; });
  lock.unlock();
  if (ended && thread_.joinable()) thread_.join();
}

bool AsyncService::running() const {
  std::lock_guard lock(mu_);
  return !finished_;
}

void AsyncService::run_forever() {
  Run run;
  std::exception_ptr error = run_loop(run, true);
  if (error) std::rethrow_exception(error);
}

}  // namespace zelto
