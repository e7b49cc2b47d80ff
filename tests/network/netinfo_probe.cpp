// Prints link_info() as JSON. The bed test runs it through `ip netns exec`, which mounts a
// fresh /sys so that /sys/class/net shows the namespace's own interfaces.
#include <iostream>

#include "network/netinfo.h"

int main() {
  std::cout << zelto::to_json(zelto::link_info()).dump() << std::endl;
  return 0;
}
