#include "upnp/main.h"

#include <iostream>

namespace zelto {
int run_upnp(const std::vector<std::string>&) {
  std::cerr << "upnp: not built yet\n";
  return 1;
}
}  // namespace zelto
