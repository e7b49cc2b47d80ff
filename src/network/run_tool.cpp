/*
 * Runs an external tool under a time-out, turning a tool that could not start into an ordinary
 * failure with empty output.
 */
#include "network/run_tool.h"

#include <chrono>

#include "common/log.h"

namespace zelto {

RunResult run_tool(const std::vector<std::string>& argv, double timeout_seconds) {
  RunOptions options;
  // Seconds become whole milliseconds, truncated: 20 gives 20000 ms.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  RunResult r = run_process(argv, options);
  if (!r.started) {
    log::debug("{}: {}", argv.empty() ? std::string("?") : argv.front(), r.err);
    r.code = 1;
    r.out.clear();
  }
  return r;
}

}  // namespace zelto
