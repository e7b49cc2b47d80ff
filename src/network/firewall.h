#pragma once
#include <optional>
#include <string>

namespace zelto::firewall {

// The name our inbound rule carries, so that a person can find and remove it.
inline constexpr const char* RULE_NAME = "Zelto WireGuard";

// Firewall kinds.
inline constexpr const char* KIND_WINDOWS = "windows";
inline constexpr const char* KIND_UFW = "ufw";
inline constexpr const char* KIND_FIREWALLD = "firewalld";

// Check states.
inline constexpr const char* OPEN = "open";
inline constexpr const char* CLOSED = "closed";
inline constexpr const char* NO_FIREWALL = "no_firewall";

struct Params {
  int port = 0;
  std::string proto;
  std::optional<std::string> backend;  // set for "opened"
  std::optional<std::string> error;    // set for "failed"
};

// Outcome of `allow`: code is "none", "already", "inactive", "opened" or "failed".
struct Result {
  bool changed = false;
  std::string code;
  Params params;
};

// "Zelto WireGuard (UDP 51820)".
std::string windows_rule_name(int port, const std::string& proto);

// "windows", "ufw", "firewalld", or none (macOS, or no tool found). ufw wins over firewalld.
std::optional<std::string> backend();
// "open", "closed" or "no_firewall". Never fails: tool errors count as "closed" or "no_firewall".
std::string check(int port, const std::string& proto = "udp");
// Adds one inbound rule unless the port already passes or no firewall is active.
Result allow(int port, const std::string& proto = "udp");
// The Spanish sentence the setup program shows for a result.
std::string describe(const Result& result);

}  // namespace zelto::firewall
