// The one translation unit that instantiates Beast: keep it that way, builds stay quick.
#include "link/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <vector>

#include "common/text.h"

namespace zelto::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

// With as_tuple, failed operations hand back their error code instead of throwing, so every await
// below checks ec itself.
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// Fractional seconds are allowed; for example 0.5 becomes 500 ms.
std::chrono::steady_clock::duration seconds_of(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

struct Url {
  bool secure = false;
  std::string host;        // without brackets
  std::string port;
  std::string host_header;  // as written in the URL: host[:port]
  std::string target;       // path and query
};

Url parse_url(const std::string& url) {
  Url u;
  std::string rest;
  if (starts_with(url, "wss://")) {
    u.secure = true;
    rest = url.substr(6);
  } else if (starts_with(url, "ws://")) {
    rest = url.substr(5);
  } else {
    throw WebSocketError("direccion WebSocket no valida (se espera ws:// o wss://)");
  }
  auto slash = rest.find_first_of("/?");
  u.host_header = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target[0] == '?') u.target = "/" + u.target;
  std::string hp = u.host_header;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) throw WebSocketError("direccion WebSocket no valida");
    u.host = hp.substr(1, close - 1);
    // Anything after ']' other than ":port" is ignored; "[::1]" alone takes the default port.
    if (close + 1 < hp.size() && hp[close + 1] == ':') u.port = hp.substr(close + 2);
  } else {
    // The last colon separates the port. With no colon, npos keeps the whole text as the host and
    // the port is left empty.
    auto colon = hp.rfind(':');
    u.host = hp.substr(0, colon);
    if (colon != std::string::npos) u.port = hp.substr(colon + 1);
  }
  if (u.host.empty()) throw WebSocketError("direccion WebSocket sin host");
  if (u.port.empty()) u.port = u.secure ? "443" : "80";
  return u;
}

// SNI may carry only host names, so open skips it when the host parses as an IP address.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Close reasons come from outside: printable ASCII only, and short.
std::string clean_reason(std::string_view reason) {
  std::string out;
  // 123 bytes is the longest reason a close frame can carry (125-byte control payload minus the
  // 2-byte code).
  for (unsigned char c : reason.substr(0, 123))
    if (c >= 0x20 && c < 0x7f) out += char(c);
  return out;
}

[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// Because awaits return errors as values, a cancelled operation does not throw by itself. This
// check after each await turns cancellation of the calling coroutine into an operation_aborted
// exception.
awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual awaitable<void> send_text(const std::string& text) = 0;
  virtual awaitable<std::string> receive() = 0;
  virtual awaitable<bool> wait_closed(double seconds) = 0;
  virtual awaitable<void> close(int code) = 0;
  virtual bool closed() const = 0;
  virtual ConnectionClosed close_error() const = 0;
  virtual void drop() = 0;
};

namespace {

// Two background coroutines share this object: the reader fills queue_ and the pinger sends pings.
// Every outgoing frame (text, ping, close) first takes the single writer slot, because Beast
// allows only one write at a time. The flag closed_ only ever goes from false to true, and the
// first mark_closed records the reason.
template <class Stream>
class StreamImpl : public Connection::Impl, public std::enable_shared_from_this<StreamImpl<Stream>> {
 public:
  // The three event timers expire at time_point::max, so they never fire on their own. cancel()
  // wakes everyone waiting on them, and each waiter then rechecks state in a loop.
  template <class... Args>
  StreamImpl(const ConnectOptions& options, Args&&... args)
      : options_(options),
        ws_(std::forward<Args>(args)...),
        msg_ev_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        space_ev_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        write_ev_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        pong_timer_(ws_.get_executor()) {}

  websocket::stream<Stream>& ws() { return ws_; }

  // Call only after the handshake, on an object owned by a shared_ptr, since shared_from_this
  // needs one. Each coroutine holds self, so the object outlives its Connection until both loops
  // return.
  void start() {
    auto self = this->shared_from_this();
    // The callback runs inside the reader's async_read. A pong counts only while a ping is
    // outstanding, and cancelling pong_timer_ wakes the pinger at once.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && pong_pending_) {
        pong_pending_ = false;
        pong_timer_.cancel();
      }
    });
    asio::co_spawn(ws_.get_executor(), reader(self), asio::detached);
    asio::co_spawn(ws_.get_executor(), pinger(self), asio::detached);
  }

  awaitable<void> send_text(const std::string& text) override {
    co_await acquire_write();
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), as_tuple_awaitable);
    release_write();
    // The slot is released before any throw, so a cancelled or failed sender never keeps it;
    // cancellation is checked first and takes precedence over a write error. A write error ends
    // the whole connection.
    co_await throw_if_cancelled();
    if (ec) {
      mark_closed(std::nullopt, "error al enviar: " + ec.message());
      throw_closed();
    }
  }

  awaitable<std::string> receive() override {
    for (;;) {
      // Queued messages are still handed out after the connection closes; ConnectionClosed is
      // thrown only once the queue is empty.
      if (!queue_.empty()) {
        std::string m = std::move(queue_.front());
        queue_.pop_front();
        // Wakes the reader if it paused on a full queue.
        space_ev_.cancel();
        co_return m;
      }
      if (closed_) throw_closed();
      co_await msg_ev_.async_wait(as_tuple_awaitable);
      co_await throw_if_cancelled();
    }
  }

  // Returns true once closed and false when the time runs out. The local timer is registered so
  // mark_closed can end the wait early, and it is unregistered before anything can throw, so
  // close_waiters_ never keeps a pointer into a finished frame.
  awaitable<bool> wait_closed(double seconds) override {
    if (closed_) co_return true;
    asio::steady_timer t(ws_.get_executor(), seconds_of(seconds));
    close_waiters_.push_back(&t);
    co_await t.async_wait(as_tuple_awaitable);
    std::erase(close_waiters_, &t);
    co_await throw_if_cancelled();
    co_return closed_;
  }

  awaitable<void> close(int code) override {
    if (closed_) co_return;
    // If the connection closes while close waits for the slot, acquire_write throws
    // ConnectionClosed out of close.
    co_await acquire_write();
    if (!closed_) {
      // Bounded by the handshake time limit; its outcome changes nothing here.
      co_await ws_.async_close(websocket::close_code(code), as_tuple_awaitable);
      // close_code_ stays empty here; only a close frame received from the backend sets it.
      mark_closed(std::nullopt, "cerrada por el agente con codigo " + std::to_string(code));
    }
    release_write();
  }

  bool closed() const override { return closed_; }
  ConnectionClosed close_error() const override { return ConnectionClosed(close_code_, close_text_); }

  // Closing the socket makes both loops see closed_ and return, which releases their references to
  // this object.
  void drop() override {
    mark_closed(std::nullopt, "conexion abandonada");
  }

 private:
  [[noreturn]] void throw_closed() { throw ConnectionClosed(close_code_, close_text_); }

  void mark_closed(std::optional<int> code, std::string text) {
    if (closed_) return;
    closed_ = true;
    close_code_ = code;
    close_text_ = std::move(text);
    error_code ignored;
    // Closing the lowest socket aborts any pending read, write or ping. The cancels then wake
    // every coroutine waiting on an event, the pong timer or wait_closed, so each rechecks
    // closed_.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    msg_ev_.cancel();
    space_ev_.cancel();
    write_ev_.cancel();
    pong_timer_.cancel();
    for (auto* t : close_waiters_) t->cancel();
  }

  awaitable<void> acquire_write() {
    // All waiters wake on each release, but only one finds writing_ false and claims the slot; the
    // others wait again.
    while (writing_ && !closed_) {
      co_await write_ev_.async_wait(as_tuple_awaitable);
      co_await throw_if_cancelled();
    }
    if (closed_) throw_closed();
    writing_ = true;
  }
  // Must follow every successful acquire_write, including on error paths; otherwise later writers
  // and the pinger wait until the connection closes.
  void release_write() {
    writing_ = false;
    write_ev_.cancel();
  }

  static awaitable<void> reader(std::shared_ptr<StreamImpl> self) { co_await self->read_loop(); }
  static awaitable<void> pinger(std::shared_ptr<StreamImpl> self) { co_await self->ping_loop(); }

  awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      while (queue_.size() >= options_.max_queue && !closed_) co_await space_ev_.async_wait(as_tuple_awaitable);
      if (closed_) co_return;
      auto [ec, n] = co_await ws_.async_read(buffer, as_tuple_awaitable);
      // Being closed at this point means the end came from this side (drop, close or ping
      // failure), and its reason is already recorded.
      if (closed_) co_return;
      if (ec) {
        // A close frame from the backend wins over how the transport ended after it.
        if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
          auto reason = ws_.reason();
          std::string text = "el backend cerro con codigo " + std::to_string(reason.code);
          std::string why = clean_reason(std::string_view(reason.reason.data(), reason.reason.size()));
          if (!why.empty()) text += " (" + why + ")";
          mark_closed(int(reason.code), text);
        } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
          mark_closed(std::nullopt,
                      "mensaje mayor de " + std::to_string(options_.max_message) + " bytes: conexion cerrada (1009)");
        } else {
          mark_closed(std::nullopt, "conexion perdida: " + ec.message());
        }
        co_return;
      }
      // Each message is copied out whole. Capacity above 64 KiB is released so one large message
      // does not keep a large buffer, and cancelling msg_ev_ wakes receive.
      queue_.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
      msg_ev_.cancel();
    }
  }

  awaitable<void> ping_loop() {
    unsigned counter = 0;
    for (;;) {
      // wait_closed doubles as the interval sleep and returns early when the connection ends.
      if (co_await wait_closed(options_.ping_interval)) co_return;
      try {
        co_await acquire_write();
      } catch (const ConnectionClosed&) {
        co_return;
      }
      std::string payload = std::to_string(++counter);
      // Set before the ping is sent, so a pong read while the write is still completing already
      // counts.
      pong_pending_ = true;
      auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.c_str()), as_tuple_awaitable);
      release_write();
      if (closed_) co_return;
      if (ec) {
        mark_closed(std::nullopt, "error al enviar un ping: " + ec.message());
        co_return;
      }
      // The timer ends by timeout, by a pong (control callback) or by mark_closed. closed_ is
      // therefore checked first, and a flag still pending after that means the timeout passed.
      if (pong_pending_) {
        pong_timer_.expires_after(seconds_of(options_.ping_timeout));
        co_await pong_timer_.async_wait(as_tuple_awaitable);
      }
      if (closed_) co_return;
      if (pong_pending_) {
        // Like a 1011 "keepalive ping timeout": the peer is gone, so no closing handshake.
        mark_closed(std::nullopt, "sin respuesta al ping en " + std::to_string(int(options_.ping_timeout)) +
                                      " s: conexion cerrada (1011)");
        co_return;
      }
    }
  }

  ConnectOptions options_;
  websocket::stream<Stream> ws_;
  std::deque<std::string> queue_;
  asio::steady_timer msg_ev_;    // cancelled when a message arrives or the connection ends
  asio::steady_timer space_ev_;  // cancelled when a queued message is taken
  asio::steady_timer write_ev_;  // cancelled when the writer slot is free
  asio::steady_timer pong_timer_;
  // Pointers to the timers of wait_closed calls in progress; each entry lives on that call's
  // coroutine frame.
  std::vector<asio::steady_timer*> close_waiters_;
  bool writing_ = false;
  bool pong_pending_ = false;
  bool closed_ = false;
  std::optional<int> close_code_;
  std::string close_text_;
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<beast::ssl_stream<beast::tcp_stream>>;

// Holds the TLS context for as long as the stream that uses it.
struct TlsHolder {
  // As the first base of TlsConnection, this is built before the stream that refers to context and
  // destroyed after it.
  explicit TlsHolder(TlsMode mode) : context(asio::ssl::context::tls_client) {
    if (mode == TlsMode::Verify) {
      // The system's trust anchors; SSL_CERT_FILE / SSL_CERT_DIR are honoured by OpenSSL here.
      context.set_default_verify_paths();
      context.set_verify_mode(asio::ssl::verify_peer);
    } else {
      context.set_verify_mode(asio::ssl::verify_none);
    }
  }
  asio::ssl::context context;
};

struct TlsConnection : TlsHolder, TlsImpl {
  TlsConnection(TlsMode mode, const ConnectOptions& options, const asio::any_io_executor& ex)
      : TlsHolder(mode), TlsImpl(options, ex, TlsHolder::context) {}
};

template <class Impl>
awaitable<void> websocket_handshake(Impl& impl, const Url& url, const ConnectOptions& options) {
  auto& ws = impl.ws();
  // The TCP-level deadline is switched off because the WebSocket timeouts set below take over. The
  // handshake limit is open_timeout, there is no idle timeout, and Beast's own keep-alive pings
  // are off because ping_loop sends them.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{seconds_of(options.open_timeout), websocket::stream_base::none(), false};
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message);
  // Each outgoing message goes out as a single frame.
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "zelto-agent"); }));
  websocket::response_type response;
  // The Host header is host_header exactly as written, port included.
  auto [ec] = co_await ws.async_handshake(response, url.host_header, url.target, as_tuple_awaitable);
  co_await throw_if_cancelled();
  if (ec == websocket::error::upgrade_declined)
    throw WebSocketError("el servidor rechazo la conexion WebSocket (HTTP " +
                         std::to_string(response.result_int()) + ")");
  if (ec) throw WebSocketError("fallo el saludo WebSocket con " + url.host_header + ": " + ec.message());
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept {
  // The replaced connection is dropped unless both objects share one implementation; the
  // moved-from side is left without one.
  if (impl_ && impl_ != other.impl_) impl_->drop();
  impl_ = std::move(other.impl_);
  return *this;
}
Connection::~Connection() {
  // Dropping closes the socket; the background coroutines keep the implementation alive until they
  // return.
  if (impl_) impl_->drop();
}

awaitable<Connection> Connection::open(const std::string& url_text, const ConnectOptions& options) {
  Url url = parse_url(url_text);
  if (url.secure && options.tls == TlsMode::None)
    throw WebSocketError("wss:// pide TLS y las opciones de conexion no lo dan");
  auto ex = co_await asio::this_coro::executor;

  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, as_tuple_awaitable);
  co_await throw_if_cancelled();
  if (rec) throw WebSocketError("no se pudo resolver " + url.host + ": " + rec.message());

  auto connect_tcp = [&](beast::tcp_stream& tcp) -> awaitable<void> {
    tcp.expires_after(seconds_of(options.open_timeout));
    auto [ec, ep] = co_await tcp.async_connect(endpoints, as_tuple_awaitable);
    co_await throw_if_cancelled();
    if (ec) throw WebSocketError("no se pudo conectar con " + url.host_header + ": " + ec.message());
  };

  if (!url.secure) {
    auto impl = std::make_shared<PlainImpl>(options, ex);
    Connection guard(impl);  // drops the socket if anything below fails
    co_await connect_tcp(beast::get_lowest_layer(impl->ws()));
    co_await websocket_handshake(*impl, url, options);
    impl->start();
    co_return std::move(guard);
  }

  auto impl = std::make_shared<TlsConnection>(options.tls, options, ex);
  // The pointer is converted to TlsImpl so Connection reaches the stream interface while still
  // owning the whole TlsConnection, holder and context included.
  Connection guard(std::static_pointer_cast<TlsImpl>(impl));
  auto& tls = impl->ws().next_layer();
  co_await connect_tcp(beast::get_lowest_layer(impl->ws()));
  if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
    throw WebSocketError("no se pudo fijar el nombre TLS (SNI) de " + url.host);
  // Only Verify mode checks the certificate against url.host; the other modes skip the check.
  if (options.tls == TlsMode::Verify) tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
  // The deadline is set again from now, so the TLS handshake gets a full open_timeout of its own
  // after the TCP connect.
  beast::get_lowest_layer(impl->ws()).expires_after(seconds_of(options.open_timeout));
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple_awaitable);
  co_await throw_if_cancelled();
  if (ec) throw WebSocketError("fallo TLS con " + url.host_header + ": " + ec.message());
  co_await websocket_handshake(*impl, url, options);
  impl->start();
  co_return std::move(guard);
}

awaitable<void> Connection::send_text(const std::string& text) { co_await impl_->send_text(text); }
awaitable<std::string> Connection::receive() { co_return co_await impl_->receive(); }
awaitable<bool> Connection::wait_closed(double seconds) { co_return co_await impl_->wait_closed(seconds); }
awaitable<void> Connection::close(int code) { co_await impl_->close(code); }
// A Connection that has been moved from reports closed; the other calls need a Connection that
// still owns its implementation.
bool Connection::closed() const { return !impl_ || impl_->closed(); }
ConnectionClosed Connection::close_error() const { return impl_->close_error(); }

}  // namespace zelto::ws
