#pragma once
// Shared fixtures for tests: temporary folders, stand-in tools on a temporary PATH,
// environment overrides, and network namespaces for the tests that need root.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/process.h"

namespace zelto::testing {

namespace fs = std::filesystem;

bool running_as_root();

// Bed tests start with this: without root (or without `ip netns`) they skip with a reason.
#define ZELTO_REQUIRE_ROOT()                                                           \
  do {                                                                                 \
    if (!::zelto::testing::running_as_root())                                          \
      GTEST_SKIP() << "needs root and network namespaces (runs in CI as root)";        \
  } while (0)

// A short name, unique per process and call, usable as a namespace or interface name (<= 15 chars).
std::string unique_name(const std::string& prefix);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file (parents created), mode 0644 unless given.
  fs::path write(const std::string& relative, const std::string& content, mode_t mode = 0644) const;

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p);

// Sets (or unsets with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Executable shell scripts in a temporary folder put at the front of PATH for the scope.
// `calls(name)` returns the argument vectors each stand-in was called with (one line per call,
// arguments joined by the unit separator \x1f), recorded by the preamble every stand-in gets.
class StandInTools {
 public:
  StandInTools();
  ~StandInTools();
  // `body` is shell code run after the call was recorded; "$@" holds the arguments.
  void add(const std::string& name, const std::string& body);
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_env_;
};

// Makes the agent behave as another platform for the scope, then restores the previous one.
class PlatformScope {
 public:
  explicit PlatformScope(Platform p) : old_(current_platform()) { set_platform(p); }
  ~PlatformScope() { set_platform(old_); }
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;

 private:
  Platform old_;
};

// A network namespace created for the test and deleted (with what runs in it) on destruction.
class NetNs {
 public:
  explicit NetNs(const std::string& prefix);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& name() const { return name_; }
  // Runs argv inside the namespace (ip netns exec).
  RunResult exec(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
  // Same, failing the test (ADD_FAILURE) and returning false when the command does not succeed.
  bool exec_ok(const std::vector<std::string>& argv) const;

 private:
  std::string name_;
};

// Joins two namespaces with a veth pair; addresses in CIDR form ("192.0.2.1/24"); links up, lo up.
void add_veth(const NetNs& a, const std::string& a_if, const std::string& a_cidr, const NetNs& b,
              const std::string& b_if, const std::string& b_cidr);

// Moves the calling thread into a namespace for the scope (setns), then back.
class EnterNetNs {
 public:
  explicit EnterNetNs(const NetNs& ns);
  ~EnterNetNs();

 private:
  int old_fd_ = -1;
};

// A long-running program started in its own session (optionally inside a namespace), stopped by
// its PID (SIGTERM, then SIGKILL) on destruction. Output goes to `log_path()`.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const NetNs* ns = nullptr);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool alive() const;
  void stop();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  TempDir dir_;
};

// Polls `pred` every 20 ms until it is true or `seconds` pass; returns the last answer.
bool wait_until(const std::function<bool()>& pred, double seconds);

// wg-quick as the bed tests run it: userspace WireGuard, and a do-nothing resolvconf so that a
// client file's DNS line touches nothing outside the namespace.
class WgQuick {
 public:
  WgQuick() { tools_.write("resolvconf", "#!/bin/sh\nexit 0\n", 0755); }
  RunResult run(const NetNs& ns, const std::string& verb, const std::filesystem::path& conf) const {
    RunOptions o;
    o.env = {{"WG_QUICK_USERSPACE_IMPLEMENTATION", "wireguard-go"},
             {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1"}};
    o.path_front = {tools_.path().string()};
    o.timeout = std::chrono::seconds(30);
    return ns.exec({"wg-quick", verb, conf.string()}, o);
  }

 private:
  TempDir tools_;
};

}  // namespace zelto::testing
