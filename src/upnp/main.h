#pragma once
#include <string>
#include <vector>

namespace zelto {
// The upnp program: takes the arguments after its name, returns the exit status.
int run_upnp(const std::vector<std::string>& args);
}
