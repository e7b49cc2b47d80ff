#pragma once
// Shapes of network texts that come from outside (settings, echo services, the relay, routers)
// before they go into a file or a command. Each check takes the text exactly as given: no
// trimming, so a line break or blank anywhere makes it fail.
#include <string_view>

namespace zelto {

// Dotted quad, as inet_pton reads it ("203.0.113.7").
bool is_ipv4_address(std::string_view text);
// An IPv6 address without brackets or zone ("fd00::1").
bool is_ipv6_address(std::string_view text);
// A DNS host name: dot-separated labels of letters, digits and inner hyphens, 1 to 63 characters
// each, 253 in all. A name made of digits and dots only is not a host name.
bool is_host_name(std::string_view text);
// A port number, 1 to 65535, in decimal digits.
bool is_port(std::string_view text);
// "<IPv4 or host name>:<port>" or "[<IPv6>]:<port>".
bool is_host_port(std::string_view text);
// An IPv4 or IPv6 address with an optional "/<prefix>" (at most 32 or 128).
bool is_cidr(std::string_view text);
// Comma-separated items, blanks around each allowed, none empty, each passing `item`.
bool is_list_of(std::string_view text, bool (*item)(std::string_view));

}  // namespace zelto
