#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "common/log.h"
#include "core/async_service.h"
#include "core/service.h"
#include "support/bed.h"

using namespace zelto;
using namespace std::chrono_literals;
using zelto::testing::wait_until;
namespace asio = boost::asio;

namespace {

class CountingService : public ThreadService {
 public:
  using ThreadService::ThreadService;
  std::atomic<int> ticks{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds tick_time{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::chrono::steady_clock::time_point> starts;

 protected:
  void tick() override {
    {
      std::lock_guard l(mu);
      threads.insert(std::this_thread::get_id());
      starts.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(tick_time);
    ++ticks;
    if (fail) throw std::runtime_error("router dijo que no " + std::to_string(ticks.load()));
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(ThreadService, FirstTickAtOnceAndOneThreadForTwoStarts) {
  CountingService s(30.0);
  EXPECT_EQ(s.interval(), 30.0);
  s.start();
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 1; }, 2));
  EXPECT_TRUE(s.running());
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.threads.size(), 1u);
  EXPECT_EQ(s.ticks, 1);
  EXPECT_EQ(CountingService().interval(), 60.0);
}

TEST(ThreadService, FailingTicksKeepTheServiceAliveAndRecordTheError) {
  log::Capture logs;
  CountingService s(0.05);
  s.fail = true;
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks >= 3; }, 3));
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(s.last_error());
  EXPECT_NE(s.last_error()->find("router dijo que no"), std::string::npos);
  EXPECT_TRUE(logs.contains(log::Level::Error, "CountingService: router dijo que no"));
  s.fail = false;
  int seen = s.ticks;
  ASSERT_TRUE(wait_until([&] { return s.ticks > seen + 1; }, 3));
  EXPECT_FALSE(s.last_error());
  s.stop();
}

TEST(ThreadService, TriggerCutsTheWaitShort) {
  CountingService s(30.0);
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 1; }, 2));
  auto t = std::chrono::steady_clock::now();
  s.trigger();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 2; }, 2));
  EXPECT_LT(seconds_since(t), 1.0);
  s.stop();
}

TEST(ThreadService, TriggerDuringATickRunsTheNextRightAfter) {
  CountingService s(30.0);
  s.tick_time = 300ms;
  s.start();
  ASSERT_TRUE(wait_until([&] { std::lock_guard l(s.mu); return s.starts.size() == 1; }, 2));
  s.trigger();  // arrives while the first tick still runs
  ASSERT_TRUE(wait_until([&] { return s.ticks == 2; }, 3));
  s.stop();
}

TEST(ThreadService, StopWaitsAtMostItsLimitAndNoTickFollows) {
  CountingService s(0.01);
  s.tick_time = 800ms;
  s.start();
  ASSERT_TRUE(wait_until([&] { std::lock_guard l(s.mu); return s.starts.size() == 1; }, 2));
  auto t = std::chrono::steady_clock::now();
  s.stop(0.1);
  EXPECT_LT(seconds_since(t), 0.5);
  EXPECT_TRUE(s.running());  // the tick goes on in the background
  ASSERT_TRUE(wait_until([&] { return !s.running(); }, 3));
  EXPECT_EQ(s.ticks, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.ticks, 1);
}

TEST(ThreadService, StopOfANeverStartedServiceReturnsAtOnceAndRestartWorks) {
  CountingService s(30.0);
  auto t = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(seconds_since(t), 0.1);
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 1; }, 2));
  s.stop();
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 2; }, 2));
  s.stop();
}

TEST(ThreadService, ConsoleModeEndsQuietlyOnInterrupt) {
  for (int sig : {SIGINT, SIGTERM}) {
    CountingService s(30.0);
    std::thread killer([sig] {
      std::this_thread::sleep_for(300ms);
      ::kill(::getpid(), sig);
    });
    auto t = std::chrono::steady_clock::now();
    s.run_forever();
    killer.join();
    EXPECT_LT(seconds_since(t), 1.5);
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.ticks, 1);
  }
}

namespace {

// main() waits on a socket read that never completes, with a side task that must be cleaned up.
class ReadingService : public AsyncService {
 public:
  std::atomic<bool> reading{false};
  std::atomic<bool> read_cancelled{false};
  std::atomic<bool> side_cleaned{false};
  std::atomic<bool> side_cancelled_before_close{false};
  bool fail = false;

 protected:
  asio::awaitable<void> side() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      side_cancelled_before_close = true;
    }
    side_cleaned = true;
  }

  asio::awaitable<void> main() override {
    auto ex = co_await asio::this_coro::executor;
    spawn(side());
    if (fail) throw std::runtime_error("backend caido");
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    char byte;
    reading = true;
    try {
      co_await server.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      read_cancelled = e.code() == asio::error::operation_aborted;
      throw;
    }
  }
};

}  // namespace

TEST(AsyncService, StopCancelsTheReadAndCleansUpSideTasks) {
  log::Capture logs;
  ReadingService s;
  s.start();
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(wait_until([&] { return s.reading.load(); }, 5));
  s.start();  // already running: nothing new
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(s.read_cancelled);
  EXPECT_TRUE(s.side_cancelled_before_close);
  EXPECT_TRUE(s.side_cleaned);
  EXPECT_FALSE(logs.contains("termino con error"));

  // A new start makes a new loop.
  s.reading = false;
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.reading.load(); }, 5));
  s.stop();
  EXPECT_FALSE(s.running());
}

TEST(AsyncService, AFailingMainIsLoggedAndEndsTheThread) {
  log::Capture logs;
  ReadingService s;
  s.fail = true;
  s.start();
  ASSERT_TRUE(wait_until([&] { return !s.running(); }, 5));
  EXPECT_TRUE(logs.contains(log::Level::Error, "ReadingService termino con error: backend caido"));
  EXPECT_TRUE(s.side_cleaned);
  s.stop();  // after the end: returns at once
}

TEST(AsyncService, ConsoleModeRunsOnTheCallingThreadAndEndsQuietlyOnInterrupt) {
  ReadingService s;
  std::thread killer([&] {
    wait_until([&] { return s.reading.load(); }, 5);
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_NO_THROW(s.run_forever());
  killer.join();
  EXPECT_TRUE(s.read_cancelled);
  EXPECT_TRUE(s.side_cleaned);

  ReadingService failing;
  failing.fail = true;
  EXPECT_THROW(failing.run_forever(), std::runtime_error);
}
