#pragma once
// A WebSocket client for the backend's channels, plain or TLS, on the caller's event loop.
// It pings on its own, answers the backend's pings, reads in the background (so pongs and the
// close frame are seen even while nobody waits for a message) and reports the close code of
// the backend's close frame. Its error texts never carry the URL (the query holds a token).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "link/ws_options.h"

namespace zelto::ws {

// The connection could not be made (name lookup, TCP, TLS, a refused opening handshake).
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open connection ended: closed by the backend (with the code of its close frame), by this
// side (ping unanswered, message too big) or by the transport.
class ConnectionClosed : public std::runtime_error {
 public:
  ConnectionClosed(std::optional<int> code, const std::string& text) : std::runtime_error(text), code_(code) {}
  // The code of the backend's close frame; none when no close frame came from it.
  std::optional<int> code() const { return code_; }

 private:
  std::optional<int> code_;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // drops the connection at once (no closing handshake)

  // Opens ws:// or wss:// on the calling coroutine's executor; throws WebSocketError.
  static boost::asio::awaitable<Connection> open(const std::string& url, const ConnectOptions& options);

  boost::asio::awaitable<void> send_text(const std::string& text);  // throws ConnectionClosed
  // The next text (or binary) message; throws ConnectionClosed once the connection has ended
  // and every message received before has been taken.
  boost::asio::awaitable<std::string> receive();
  // Waits `seconds` or until the connection ends, whichever comes first; true when it ended.
  boost::asio::awaitable<bool> wait_closed(double seconds);
  // Closing handshake with `code`, bounded by the close time limit.
  boost::asio::awaitable<void> close(int code = 1000);
  bool closed() const;
  // How it ended, once closed() holds.
  ConnectionClosed close_error() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelto::ws
