/*
 * Syntax checks for addresses, host names, ports, host:port pairs, CIDR blocks and comma lists. IP
 * forms are delegated to `inet_pton`; names and numbers are checked character by character, with
 * no trimming except around list items.
 */
#include "common/address_shape.h"

#include <arpa/inet.h>

#include <string>

#include "common/text.h"

namespace zelto {
namespace {

// Only ASCII digits count, so a sign, a blank or an empty text fails.
bool all_digits(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// The six-digit cap keeps `parse_int` far from overflow before the inclusive range test.
bool number_in(std::string_view t, long long low, long long high) {
  if (!all_digits(t) || t.size() > 6) return false;
  auto v = parse_int(t);
  return v && *v >= low && *v <= high;
}

// Each label is 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end.
bool is_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  unsigned char buf[4];
  return ::inet_pton(AF_INET, std::string(text).c_str(), buf) == 1;
}

bool is_ipv6_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  bool only_digits_and_dots = true;
  for (char c : text)
    if (c != '.' && (c < '0' || c > '9')) only_digits_and_dots = false;
  if (only_digits_and_dots) return false;  // a malformed address, not a name
  for (const auto& label : split(text, '.'))
    if (!is_label(label)) return false;
  return true;
}

bool is_port(std::string_view text) { return number_in(text, 1, 65535); }

bool is_host_port(std::string_view text) {
  // The last colon separates the port, so colons inside a bracketed IPv6 host are left alone. An
  // unbracketed "fd00::1:80" fails, because its host part is neither IPv4 nor a valid name.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_port(text.substr(colon + 1))) return false;
  std::string_view host = text.substr(0, colon);
  // The size above 2 keeps "[]" from counting as a bracketed host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return is_ipv6_address(host.substr(1, host.size() - 2));
  return is_ipv4_address(host) || is_host_name(host);
}

bool is_cidr(std::string_view text) {
  auto slash = text.find('/');
  std::string_view address = text.substr(0, slash);
  bool v4 = is_ipv4_address(address);
  if (!v4 && !is_ipv6_address(address)) return false;
  if (slash == std::string_view::npos) return true;
  return number_in(text.substr(slash + 1), 0, v4 ? 32 : 128);
}

bool is_list_of(std::string_view text, bool (*item)(std::string_view)) {
  for (const auto& piece : split(text, ',')) {
    // Blanks around an item are layout; any other white space (a line break) is not.
    std::string_view t = piece;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // An empty item, as in "a,,b" or "a, ,b", makes the whole list fail.
    if (t.empty() || !item(t)) return false;
  }
  return true;
}

}  // namespace zelto
