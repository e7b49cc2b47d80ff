#pragma once
#include <string>
#include <vector>

#include "common/process.h"

namespace zelto {

// How the link and firewall probes run their tools: a tool that cannot start is logged at
// debug level as "<tool>: <error>" and comes back as code 1 with the error as its error output.
// A time-out keeps a hung tool from blocking a status message or the setup program.
RunResult run_tool(const std::vector<std::string>& argv, double timeout_seconds = 20);

}  // namespace zelto
