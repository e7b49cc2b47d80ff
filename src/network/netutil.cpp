/*
 * Answers network questions without throwing. get_local_ip asks the kernel which source address it
 * would use toward the configured probe target, falling back to resolving the host's own name.
 * local_addresses gathers every IPv4 interface address and adds that answer. get_public_ip walks
 * the configured echo services in order over HTTP. there_is_connection bounds a non-blocking TCP
 * connect to the probe target by a deadline. Socket holds probe descriptors so that each return
 * closes them.
 */
#include "network/netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/address_shape.h"
#include "common/http.h"
#include "common/text.h"

namespace zelto {
namespace {

// Closes the descriptor on every path out of a probe.
class Socket {
 public:
  // fd_ is -1 when socket() fails; callers check valid() before using it.
  Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that one descriptor is never closed twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string to_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  // Empty text on failure; callers treat that as no address.
  if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return {};
  return buf;
}

// IPv4 addresses the resolver gives for `host`, in its order; empty on any failure.
std::vector<in_addr> resolve_ipv4(const std::string& host) {
  std::vector<in_addr> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  // res is freed only when getaddrinfo succeeded and allocated it.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  for (addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET && p->ai_addr) out.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
  ::freeaddrinfo(res);
  return out;
}

std::optional<sockaddr_in> probe_address(const Settings& settings) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = settings.probe_port();
  // A port outside 1..65535 makes the target unusable, so every probe that needs it fails.
  if (port <= 0 || port > 65535) return std::nullopt;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::string host = settings.probe_host();
  // A literal IPv4 address is used as given; only names go to the resolver, whose first answer
  // wins.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
  auto found = resolve_ipv4(host);
  if (found.empty()) return std::nullopt;
  sa.sin_addr = found.front();
  return sa;
}

std::string own_host_name() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
  // name was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::optional<std::string> host_name_address() {
  std::string name = own_host_name();
  if (name.empty()) return std::nullopt;
  auto found = resolve_ipv4(name);
  if (found.empty()) return std::nullopt;
  std::string text = to_text(found.front());
  if (text.empty()) return std::nullopt;
  return text;
}

// The source address the kernel would pick for the probe target; a UDP connect sends nothing.
std::optional<std::string> routed_source_address(const Settings& settings) {
  auto target = probe_address(settings);
  if (!target) return std::nullopt;
  Socket s(SOCK_DGRAM);
  if (!s.valid()) return std::nullopt;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // After the connect the kernel has bound a local address, which getsockname reports.
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  std::string text = to_text(local.sin_addr);
  if (text.empty()) return std::nullopt;
  return text;
}

// The address an echo service gave, when it is one: anything else (an HTML page, a blank, a text
// with more lines) would otherwise travel into client files and status messages.
std::optional<std::string> address_from_answer(const std::string& url, const std::string& body) {
  std::string text;
  // A URL containing "json" is read as an object with a string "ip" member, trimmed; other
  // services must answer with the bare address.
  if (url.find("json") != std::string::npos) {
    // With exceptions turned off, bad input comes back marked as discarded instead of throwing.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("ip");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    text = trim(it->get<std::string>());
  } else {
    text = trim(body);
  }
  if (!is_ipv4_address(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> get_local_ip(const Settings& settings) {
  try {
    // The routed address reflects the route really in use; the host-name lookup serves only when
    // the probe target cannot be resolved or routed.
    if (auto a = routed_source_address(settings)) return a;
    return host_name_address();
  } catch (...) {
    return std::nullopt;
  }
}

std::set<std::string> local_addresses(const Settings& settings) {
  std::set<std::string> out;
  try {
    ifaddrs* list = nullptr;
    // When getifaddrs fails the set stays empty and the host-name fallback below runs.
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        std::string text = to_text(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr);
        if (!text.empty()) out.insert(text);
      }
      ::freeifaddrs(list);
    }
  } catch (...) {
  }
  try {
    // Host-name addresses are consulted only when no interface address was found; the routed
    // address is always added, and the set drops duplicates.
    if (out.empty()) {
      std::string name = own_host_name();
      if (!name.empty())
        for (const auto& a : resolve_ipv4(name))
          if (auto text = to_text(a); !text.empty()) out.insert(text);
    }
    if (auto local = get_local_ip(settings)) out.insert(*local);
  } catch (...) {
  }
  return out;
}

std::optional<std::string> get_public_ip(const Settings& settings, double timeout) {
  std::vector<std::string> services;
  try {
    services = settings.public_ip_services();
  } catch (...) {
    return std::nullopt;
  }
  for (const auto& url : services) {
    try {
      HttpRequest req;
      req.url = url;
      req.timeout_seconds = timeout;
      req.follow_redirects = true;
      HttpResponse resp = http_request(req);
      // Status 0, any status from 400 up, or no answer moves on to the next service; so does an
      // answer that is no IPv4 address.
      if (!resp.answered() || resp.status >= 400 || resp.status == 0) continue;
      if (auto ip = address_from_answer(url, resp.body)) return ip;
    } catch (...) {
    }
  }
  return std::nullopt;
}

bool there_is_connection(const Settings& settings, double timeout) {
  try {
    auto target = probe_address(settings);
    if (!target) return false;
    Socket s(SOCK_STREAM);
    if (!s.valid()) return false;
    int flags = ::fcntl(s.fd(), F_GETFL, 0);
    // Non-blocking mode lets the deadline bound the connect instead of the system's own connect
    // time-out.
    if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) == 0) return true;
    if (errno != EINPROGRESS) return false;

    using clock = std::chrono::steady_clock;
    // A negative timeout counts as 0, so poll returns at once.
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout < 0 ? 0 : timeout));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left < 0) left = 0;
      pollfd pfd{s.fd(), POLLOUT, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left));
      // An interrupted poll retries with the time left until the same deadline.
      if (n < 0 && errno == EINTR) continue;
      // 0 means the deadline passed and a negative value any other poll error; both count as no
      // connection.
      if (n <= 0) return false;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability only says the attempt has ended; SO_ERROR tells whether it succeeded.
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
      return err == 0;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace zelto
