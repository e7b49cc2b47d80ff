#pragma once
#include <string>
#include <vector>

namespace zelto {
// The DDNS program: takes the arguments after its name, returns the exit status.
int run_ddns(const std::vector<std::string>& args);
}
