// `firewall_probe check|allow <port> <proto>`: prints the check state, or
// "<code>|<changed>|<sentence>" for allow. The bed test runs it where a private /etc/ufw is mounted.
#include <iostream>
#include <string>

#include "network/firewall.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string what = argv[1];
  int port = std::stoi(argv[2]);
  if (what == "check") {
    std::cout << zelto::firewall::check(port, argv[3]) << std::endl;
    return 0;
  }
  auto r = zelto::firewall::allow(port, argv[3]);
  std::cout << r.code << "|" << (r.changed ? 1 : 0) << "|" << zelto::firewall::describe(r) << std::endl;
  return 0;
}
