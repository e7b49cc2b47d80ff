#include "ddns/main.h"

#include <iostream>

namespace zelto {
int run_ddns(const std::vector<std::string>&) {
  std::cerr << "DDNS: not built yet\n";
  return 1;
}
}  // namespace zelto
