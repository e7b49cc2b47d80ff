/*
 * Starts a Python echo script as a background process, learns its port from the first line of the
 * script's log, and reads the requests it served from a hits file kept in a temporary directory.
 * network_settings builds Settings whose network section holds the given echo URLs plus a probe
 * host and port. LoopbackListener binds a loopback port chosen by the kernel, and
 * closed_loopback_port releases that port again so connections to it are refused.
 */
#pragma once
// Loopback stand-ins for the public-address echo services, and settings pointing at them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "support/bed.h"

namespace zelto::testing {

class EchoServer {
 public:
  // Answers with `address` (see echo_server.py for the paths).
  explicit EchoServer(const std::string& address = "203.0.113.7")
      : hits_(dir_ / "hits"),
        process_({"/usr/bin/python3", std::string(ZELTO_SOURCE_DIR) + "/tests/network/echo_server.py", address, hits_.string()}) {
    // The wait ends once the log holds a complete first line, and a line still missing its newline
    // does not count.
    wait_until([&] { return !trim_port().empty(); }, 10);
    port_ = trim_port();
    if (port_.empty()) ADD_FAILURE() << "echo server did not start: " << process_.log();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  std::vector<std::string> hits() const {
    std::vector<std::string> out;
    // A missing hits file gives no hits, and trailing text without a newline is dropped, so only
    // complete lines count.
    std::string text = fs::exists(hits_) ? slurp(hits_) : "";
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    return out;
  }

 private:
  std::string trim_port() const {
    std::string log = process_.log();
    auto nl = log.find('\n');
    return nl == std::string::npos ? std::string{} : log.substr(0, nl);
  }
  // Declaration order matters: dir_ is built first, then hits_, which is built from dir_, then
  // process_, which is given hits_.
  TempDir dir_;
  fs::path hits_;
  BackgroundProcess process_;
  std::string port_;
};

inline Settings network_settings(const std::vector<std::string>& services, const std::string& probe_host = "127.0.0.1",
                                 int probe_port = 53) {
  // The node is created as a map so that data is a map from the start.
  YAML::Node data(YAML::NodeType::Map);
  data["network"]["probe_host"] = probe_host;
  data["network"]["probe_port"] = probe_port;
  for (const auto& s : services) data["network"]["public_ip_services"].push_back(s);
  return Settings(data);
}

// A TCP socket listening on 127.0.0.1 (port chosen by the kernel) for the scope.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // If any step fails, the only result is a recorded test failure. If getsockname never ran,
    // sin_port is still 0 from the zeroed struct, and port() returns 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackListener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then released).
inline int closed_loopback_port() {
  LoopbackListener l;
  // Closing the socket before returning leaves nothing listening on the port, so connections to it
  // are refused.
  l.close();
  return l.port();
}

}  // namespace zelto::testing
