// The WebSocket client against the stand-in backend: close codes, keep-alive, the message
// limit, refused handshakes, and TLS with and without verification.
#include "link/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "channel_fixture.h"

namespace zelto {
namespace {

using namespace zelto::testing;
namespace asio = boost::asio;

// Runs one coroutine to its end on a loop of its own; its error reaches the test.
template <class T>
T run(std::function<asio::awaitable<T>()> make) {
  // Each call builds a fresh io_context, so no handlers or state carry from one run to the next,
  // and io.run() returns only once the spawned coroutine and all the work it started have
  // finished.
  asio::io_context io;
  // use_future makes co_spawn return a std::future, and any exception thrown inside the coroutine
  // is stored in it.
  auto future = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  // get() rethrows that stored exception on the test's thread, so a failure inside the coroutine
  // fails the calling test instead of being lost on the loop.
  return future.get();
}

// Short timings keep the tests quick. A 0.2 s ping interval gives about ten pings in a 2 s wait,
// and a 0.6 s ping timeout ends an unanswered connection well inside a 10 s wait. The 64 KiB
// max_message is far below the 2 MiB frame used in the limit test.
ws::ConnectOptions fast(ws::TlsMode tls = ws::TlsMode::None) {
  return {.ping_interval = 0.2, .ping_timeout = 0.6, .open_timeout = 5, .close_timeout = 2, .tls = tls,
          .max_message = 64 * 1024, .max_queue = 4};
}

std::string channel_url(const StandinBackend& b, const std::string& scheme = "ws", const std::string& host = "127.0.0.1") {
  // The token is in the query string so the handshake tests can check that it never appears in
  // error text.
  return scheme + "://" + host + ":" + std::to_string(b.port()) + "/ws/add-client/?token=secret-token&device_id=d";
}

TEST(WebSocket, SendsReceivesAndReadsTheCloseCode) {
  StandinBackend backend;
  std::string error_text;
  // The close code is returned out of the coroutine so the assertions run after the loop has
  // stopped.
  std::optional<int> code = run<std::optional<int>>([&]() -> asio::awaitable<std::optional<int>> {
    auto conn = co_await ws::Connection::open(channel_url(backend), fast());
    co_await conn.send_text("hola");
    backend.send_frame("orden 1");
    std::string first = co_await conn.receive();
    EXPECT_EQ(first, "orden 1");
    // The close reason contains a CR LF pair, and the expected error text below shows those two
    // characters dropped.
    backend.close("commands", 4003, "movido\r\nX: y");
    try {
      // The only way out of this loop is the exception thrown once the close arrives.
      for (;;) co_await conn.receive();
    } catch (const ws::ConnectionClosed& e) {
      error_text = e.what();
      co_return e.code();
    }
  });
  EXPECT_EQ(code, 4003);
  EXPECT_EQ(error_text, "el backend cerro con codigo 4003 (movidoX: y)");
  auto conns = backend.connections("commands");
  ASSERT_EQ(conns.size(), 1u);
  // Exactly one connection was made, and the only frame recorded from the client is the text it
  // sent.
  EXPECT_EQ(conns[0]["frames"], nlohmann::json::array({"hola"}));
}

TEST(WebSocket, KeepAlive) {
  StandinBackend backend;
  // Answered pings keep the connection open across many intervals.
  bool ended = run<bool>([&]() -> asio::awaitable<bool> {
    auto conn = co_await ws::Connection::open(channel_url(backend), fast());
    // The connection must still be open when the 2 s window ends, so false is expected here.
    co_return co_await conn.wait_closed(2.0);
  });
  EXPECT_FALSE(ended);
  // At a 0.2 s interval, three pings in two seconds is a loose lower bound.
  EXPECT_GE(backend.connections("commands").at(0)["pings"].get<int>(), 3);

  // An unanswered ping ends it, with no close code from the backend.
  backend.configure({{"answer_pings", false}});
  // The backend now ignores pings, so this connection should end on the client's ping timeout,
  // well before 10 s.
  auto [closed, text] = run<std::pair<bool, std::string>>([&]() -> asio::awaitable<std::pair<bool, std::string>> {
    auto conn = co_await ws::Connection::open(channel_url(backend), fast());
    bool c = co_await conn.wait_closed(10.0);
    // close_error() is read after the wait and gives the client-side reason for the close.
    co_return std::pair{c, std::string(conn.close_error().what())};
  });
  EXPECT_TRUE(closed);
  EXPECT_NE(text.find("sin respuesta al ping"), std::string::npos) << text;
}

TEST(WebSocket, MessageOverTheLimitClosesTheConnection) {
  StandinBackend backend;
  auto [code, text] = run<std::pair<std::optional<int>, std::string>>(
      [&]() -> asio::awaitable<std::pair<std::optional<int>, std::string>> {
        auto conn = co_await ws::Connection::open(channel_url(backend), fast());
        backend.send_frame("small");
        std::string small = co_await conn.receive();
        EXPECT_EQ(small, "small");
        // The 2 MiB frame is 32 times the 64 KiB max_message set in fast().
        backend.send_big_frame(2 * 1024 * 1024);
        try {
          for (;;) co_await conn.receive();
        } catch (const ws::ConnectionClosed& e) {
          co_return std::pair{e.code(), std::string(e.what())};
        }
      });
  // The exception carries no close code here, and the size limit shows up only as 1009 inside the
  // message text.
  EXPECT_FALSE(code.has_value());
  EXPECT_NE(text.find("1009"), std::string::npos) << text;
}

TEST(WebSocket, RefusedHandshakeIsAnErrorWithoutTheUrl) {
  StandinBackend backend;
  // Tells the commands endpoint to refuse the handshake with HTTP 403.
  backend.plan("commands", {{"refuse", 403}});
  std::string text = run<std::string>([&]() -> asio::awaitable<std::string> {
    try {
      co_await ws::Connection::open(channel_url(backend), fast());
    } catch (const ws::WebSocketError& e) {
      co_return e.what();
    }
    // This is reached only if open succeeded, and then the checks below fail because this text has
    // no "HTTP 403".
    co_return "connected";
  });
  EXPECT_NE(text.find("HTTP 403"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;

  // The port was bound and then released, so the connection is refused instead of answered.
  int closed_port = closed_loopback_port();
  text = run<std::string>([&]() -> asio::awaitable<std::string> {
    try {
      // The URL still carries the token, to show that a connect failure also keeps it out of the
      // message.
      co_await ws::Connection::open("ws://127.0.0.1:" + std::to_string(closed_port) + "/ws/x/?token=secret-token", fast());
    } catch (const ws::WebSocketError& e) {
      co_return e.what();
    }
    co_return "connected";
  });
  EXPECT_NE(text.find("no se pudo conectar"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
}

TEST(WebSocket, Tls) {
  TempDir dir;
  TestCa ca(dir.path());
  // The backend serves TLS with a certificate issued by the test CA.
  StandinBackend backend({.cert = ca.cert, .key = ca.key});
  // Each attempt opens a wss connection in the given mode and returns "connected" or the error
  // text.
  auto attempt = [&](ws::TlsMode mode, const std::string& host) {
    return run<std::string>([&]() -> asio::awaitable<std::string> {
      try {
        auto conn = co_await ws::Connection::open(channel_url(backend, "wss", host), fast(mode));
        co_await conn.send_text("tls");
        co_return "connected";
      } catch (const ws::WebSocketError& e) {
        co_return e.what();
      }
    });
  };
  {
    // SSL_CERT_FILE points at the test CA only inside this block, so Verify can succeed here.
    ScopedEnv trust("SSL_CERT_FILE", ca.ca.string());
    EXPECT_EQ(attempt(ws::TlsMode::Verify, "localhost"), "connected");
    EXPECT_EQ(attempt(ws::TlsMode::Verify, "127.0.0.1"), "connected");
  }
  // The system's anchors do not know the test CA.
  std::string refused = attempt(ws::TlsMode::Verify, "localhost");
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  // NoVerify connects even though the CA is unknown.
  EXPECT_EQ(attempt(ws::TlsMode::NoVerify, "localhost"), "connected");
  // The name was sent (SNI) for host names, not for addresses.
  auto sni = backend.state()["sni"];
  EXPECT_FALSE(sni.empty());
  for (const auto& name : sni) EXPECT_EQ(name, "localhost");
}

}  // namespace
}  // namespace zelto
