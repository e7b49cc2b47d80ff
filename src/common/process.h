#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto {

struct RunOptions {
  std::optional<std::string> input;             // written to the child's standard input
  std::vector<std::string> path_front;          // folders searched before PATH (and put in front of the child's PATH)
  std::optional<std::chrono::milliseconds> timeout;  // the child's process group is killed when it runs out
  std::vector<std::pair<std::string, std::string>> env;  // extra or replaced environment variables
  // The child writes straight to our standard output and error (nothing is captured) and stays
  // in our process group, so that the terminal's Ctrl+C and job control reach it too.
  bool inherit_output = false;
};

struct RunResult {
  int code = 1;          // exit status; 128+signal when killed by a signal; 124 on time-out
  std::string out;       // standard output as text
  std::string err;       // standard error as text (or why the program could not start)
  bool started = false;  // false: the program was not found or could not be executed (code is then 1)
  bool timed_out = false;
  bool ok() const { return started && !timed_out && code == 0; }
};

// The one way the agent runs another program: an argument vector (never a shell),
// captured output, optional input, optional time-out. A program that cannot start
// gives code 1 with started == false; callers for whom that is an error say so.
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// Where `name` would be found on PATH (with `path_front` searched first); empty if nowhere.
std::string find_on_path(const std::string& name, const std::vector<std::string>& path_front = {});

}  // namespace zelto
