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
  ~CountingService() override { shutdown(); }
  std::atomic<int> ticks{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds tick_time{0};
  std::atomic<bool> hold{false};  // a tick waits while this is set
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
    while (hold) std::this_thread::sleep_for(1ms);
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
  // Ticks come at the interval whatever their outcome; the limits here only stop a broken run.
  ASSERT_TRUE(wait_until([&] { return s.ticks >= 3; }, 30));
  EXPECT_TRUE(s.running());
  ASSERT_TRUE(s.last_error());
  EXPECT_NE(s.last_error()->find("router dijo que no"), std::string::npos);
  EXPECT_TRUE(logs.contains(log::Level::Error, "CountingService: router dijo que no"));
  s.fail = false;
  int seen = s.ticks;
  ASSERT_TRUE(wait_until([&] { return s.ticks > seen + 1; }, 30));
  EXPECT_FALSE(s.last_error());
  s.stop();
}

TEST(ThreadService, TriggerCutsTheWaitShort) {
  CountingService s(3600.0);  // without the trigger the second tick would be an hour away
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 1; }, 30));
  s.trigger();
  ASSERT_TRUE(wait_until([&] { return s.ticks == 2; }, 30));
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
  s.hold = true;
  s.start();
  ASSERT_TRUE(wait_until([&] { std::lock_guard l(s.mu); return s.starts.size() == 1; }, 30));
  s.stop(0.1);
  // stop() came back while the tick still runs in the background.
  EXPECT_EQ(s.ticks, 0);
  EXPECT_TRUE(s.running());
  s.hold = false;
  ASSERT_TRUE(wait_until([&] { return !s.running(); }, 30));
  EXPECT_EQ(s.ticks, 1);  // the worker has ended: no tick can follow any more
}

TEST(ThreadService, StopOfANeverStartedServiceReturnsAtOnceAndRestartWorks) {
  CountingService s(30.0);
  auto t = std::chrono::steady_clock::now();
  s.stop();
  EXPECT_LT(seconds_since(t), 5.0);  // not the 10 s of a wait for a worker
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
    s.run_forever();
    killer.join();
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.ticks, 1);
  }
}

namespace {

// main() waits on a socket read that never completes, with a side task that must be cleaned up.
class ReadingService : public AsyncService {
 public:
  ~ReadingService() override { shutdown(); }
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

// ---- A host that embeds the runners --------------------------------------------------------

namespace {

// Drives start/stop/trigger/running from several threads at once, then checks the service ends.
template <class Service, class Poke>
void hammer(Service& s, Poke poke, int threads, int rounds) {
  std::vector<std::thread> hosts;
  for (int t = 0; t < threads; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        switch ((i + t) % 4) {
          case 0: s.start(); break;
          case 1: s.stop(); break;
          case 2: poke(s); break;
          default: (void)s.running(); break;
        }
      }
    });
  for (auto& h : hosts) h.join();
  s.stop();
  EXPECT_FALSE(s.running());
}

// Making main's task can take a moment (held here before the task exists); the task then waits
// on a long timer, so a stop that is lost leaves the service running.
class SleepyAsyncService : public AsyncService {
 public:
  ~SleepyAsyncService() override { shutdown(); }
  std::atomic<int> mains{0};
  std::atomic<bool> hold{false};

 protected:
  asio::awaitable<void> main() override {
    ++mains;
    while (hold) std::this_thread::sleep_for(1ms);
    return wait_long();
  }
  static asio::awaitable<void> wait_long() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

TEST(ThreadService, StartStopAndTriggerFromSeveralThreads) {
  CountingService s(0.001);
  hammer(s, [](CountingService& c) { c.trigger(); }, 4, 400);
  int ticks = s.ticks;
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.ticks > ticks; }, 30));  // still usable afterwards
  s.stop();
}

TEST(AsyncService, StartAndStopFromSeveralThreads) {
  SleepyAsyncService s;
  hammer(s, [](SleepyAsyncService& a) { a.stop(0); }, 4, 100);
  EXPECT_GT(s.mains, 0);
}

TEST(AsyncService, AStopRacingTheStartIsNeverLost) {
  SleepyAsyncService s;
  for (int i = 0; i < 50; ++i) {
    // The stop comes while the worker has not yet created main's task.
    s.hold = true;
    std::thread host([&] { s.start(); });
    ASSERT_TRUE(wait_until([&] { return s.running(); }, 30));
    std::thread stopper([&] { s.stop(30); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
    s.hold = false;
    stopper.join();
    host.join();
    ASSERT_FALSE(s.running()) << "round " << i << ": the stop was lost";
  }
}

TEST(ThreadService, AStopRacingTheStartEndsTheService) {
  CountingService s(3600.0);
  for (int i = 0; i < 200; ++i) {
    std::thread a([&] { s.start(); });
    std::thread b([&] { s.stop(30); });
    a.join();
    b.join();
    s.stop(30);
    ASSERT_FALSE(s.running()) << "round " << i;
  }
}

namespace {

// Keeps its state outside itself, so that the base's handling can be seen on its own.
struct Outside {
  std::atomic<bool> hold{false};
  std::atomic<bool> in_tick{false};
  std::atomic<bool> tick_ended{false};
  std::atomic<int> ticks{0};
};

class ForgetfulService : public ThreadService {  // its destructor does not stop it
 public:
  ForgetfulService(Outside& o, double interval) : ThreadService(interval), o_(o) {}

 protected:
  void tick() override {
    o_.in_tick = true;
    while (o_.hold) std::this_thread::sleep_for(1ms);
    ++o_.ticks;
    o_.tick_ended = true;
    throw std::runtime_error("fin");  // the base then writes its last error and logs
  }
  Outside& o_;
};

class SlowToStopThread : public ForgetfulService {  // stops its worker fully, as it should
 public:
  using ForgetfulService::ForgetfulService;
  ~SlowToStopThread() override { shutdown(); }
};

class SlowToStopAsync : public AsyncService {
 public:
  explicit SlowToStopAsync(Outside& o) : o_(o) {}
  ~SlowToStopAsync() override { shutdown(); }

 protected:
  asio::awaitable<void> main() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    o_.in_tick = true;
    while (o_.hold) std::this_thread::sleep_for(1ms);  // does not yield: cancellation waits
    o_.tick_ended = true;
  }
  Outside& o_;
};

}  // namespace

TEST(ServiceLifetime, DestructorsWaitForWorkThatOutlivesStopsLimit) {
  // Held for longer than stop()'s default 10 s: a destructor that gave up then would leave a
  // worker behind on freed memory.
  Outside thread_side, async_side;
  thread_side.hold = async_side.hold = true;
  auto ticking = std::make_unique<SlowToStopThread>(thread_side, 3600.0);
  auto looping = std::make_unique<SlowToStopAsync>(async_side);
  ticking->start();
  looping->start();
  ASSERT_TRUE(wait_until([&] { return thread_side.in_tick && async_side.in_tick; }, 30));
  log::Capture logs;
  std::atomic<bool> thread_service_gone{false}, async_service_gone{false};
  std::thread host_a([&] {
    ticking.reset();
    thread_service_gone = true;
  });
  std::thread host_b([&] {
    looping.reset();
    async_service_gone = true;
  });
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_FALSE(thread_service_gone);
  EXPECT_FALSE(async_service_gone);
  thread_side.hold = async_side.hold = false;
  host_a.join();
  host_b.join();
  EXPECT_TRUE(thread_side.tick_ended);
  EXPECT_TRUE(async_side.tick_ended);
  EXPECT_EQ(thread_side.ticks, 1);
}

TEST(ServiceLifetime, ASubclassThatDoesNotStopItsWorkerEndsCleanly) {
  log::Capture logs;
  // Idle between ticks. (In the middle of a tick the subclass is already gone while its code
  // runs: undefined behaviour that only shutdown() in its destructor prevents.)
  for (bool mid_tick : {false}) {
    Outside o;
    o.hold = mid_tick;
    auto s = std::make_unique<ForgetfulService>(o, 3600.0);
    s->start();
    ASSERT_TRUE(wait_until([&] { return o.in_tick.load(); }, 30));
    if (!mid_tick) {
      ASSERT_TRUE(wait_until([&] { return o.tick_ended.load(); }, 30));
    }
    std::thread release([&] {
      std::this_thread::sleep_for(200ms);
      o.hold = false;
    });
    s.reset();
    release.join();
    EXPECT_EQ(o.ticks, 1);
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "la subclase debe llamar a shutdown()"));
}
