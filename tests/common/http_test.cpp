// The HTTP client against a tiny server on loopback that answers one request with a body of a
// chosen size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/http.h"

namespace zelto {
namespace {

class OneAnswerServer {
 public:
  // The address is zeroed, so port 0 lets the kernel choose a free port, which getsockname then
  // reads back.
  explicit OneAnswerServer(std::size_t body_size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread answers exactly one connection. It reads the request once without parsing it,
    // then sends a header with the full Content-Length and the body in 64 KiB chunks.
    thread_ = std::thread([this, body_size] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body_size) + "\r\nConnection: close\r\n\r\n";
      (void)::write(c, head.data(), head.size());
      std::string chunk(64 * 1024, 'x');
      for (std::size_t sent = 0; sent < body_size;) {
        std::size_t n = std::min(chunk.size(), body_size - sent);
        ssize_t w = ::write(c, chunk.data(), n);
        // A client that stops reading past its limit closes the connection, making write fail and
        // ending the loop.
        if (w <= 0) break;  // the client hung up
        sent += std::size_t(w);
      }
      ::close(c);
    });
  }
  ~OneAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, AnswersUpToTheLimitArriveWhole) {
  OneAnswerServer server(1000);
  // max_body equal to the body size still succeeds: the limit is inclusive.
  HttpResponse r = http_request({.url = server.url(), .max_body = 1000});
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.body, std::string(1000, 'x'));
}

TEST(HttpClient, AnAnswerBeyondTheLimitIsAFailureAndKeepsNothing) {
  OneAnswerServer server(6 * 1024 * 1024);
  // No max_body is given, so the default applies; the error shows it as 4194304 bytes, 4 MiB,
  // below the 6 MiB sent.
  HttpResponse r = http_request({.url = server.url()});
  EXPECT_FALSE(r.answered());
  // An answer over the limit counts as not answered, and the partial body is dropped.
  EXPECT_EQ(r.error, "answer larger than 4194304 bytes");
  EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace zelto

// Query values (the DDNS token among them) keep only the unreserved characters; every other
// byte becomes %XX.
TEST(UrlEncode, OnlyUnreservedAsciiStaysAsItIs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d=e&f+g", "a%20b%2Fc%3Fd%3De%26f%2Bg"},
      {"m\xc3\xb3vil", "m%C3%B3vil"},
      {std::string("x\0y\n", 4), "x%00y%0A"},
      {"\xe9\xff", "%E9%FF"},
  };
  // Unreserved means A-Z, a-z, 0-9 and "-._~". Every other byte, including NUL and any byte of
  // 0x80 or above, is written as % and two uppercase hex digits, one per byte.
  for (const auto& c : cases) EXPECT_EQ(zelto::url_encode(c.in), c.out) << c.in;
}
