#pragma once
// How a channel's WebSocket connection is made and kept alive. No Boost here: the options
// travel through headers that many units include.
#include <cstddef>

namespace zelto::ws {

enum class TlsMode {
  None,      // ws://
  NoVerify,  // wss:// checking neither the host name nor the chain
  Verify,    // wss:// with the default verification against the system's trust anchors
};

struct ConnectOptions {
  double ping_interval = 30;  // seconds between a pong (or the connection) and the next ping
  double ping_timeout = 50;   // a ping unanswered this long closes the connection
  double open_timeout = 10;   // TCP connect, TLS and the opening handshake, each
  double close_timeout = 10;  // the closing handshake
  TlsMode tls = TlsMode::None;
  // A bigger incoming message closes the connection (1009); unread messages are held at most
  // `max_queue` deep before reading pauses, so memory stays bounded.
  std::size_t max_message = 1 << 20;
  std::size_t max_queue = 8;
};

}  // namespace zelto::ws
