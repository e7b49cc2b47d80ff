#include "support/bed.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/text.h"

namespace zelto::testing {

bool running_as_root() {
  // Root alone is not enough: every namespace helper shells out to `ip`, so it must also be found
  // on PATH.
  if (::geteuid() != 0) return false;
  return !find_on_path("ip").empty();
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The prefix keeps at most 6 chars and the PID at most 5 digits, plus "x", which leaves 3 chars
  // for the counter, e.g. "client" with PID 123456 gives "client23456x0".
  std::string name = prefix.substr(0, 6) + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
  return name.substr(0, 15);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zelto-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of `tmpl` is
  // passed.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content, mode_t mode) const {
  fs::path p = path_ / relative;
  // Lets `relative` name nested paths such as "data/UPNP_conf.yaml".
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream, so the whole content is on disk before the path is
    // returned and run or read.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
  return p;
}

// Reads the file byte for byte in binary mode, with no newline translation.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ is set only if the variable existed, so the destructor can tell "was unset" from "was
  // empty".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

StandInTools::StandInTools() {
  const char* path = std::getenv("PATH");
  path_env_.emplace("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
}

StandInTools::~StandInTools() = default;

void StandInTools::add(const std::string& name, const std::string& body) {
  // One hidden log per tool, ".<name>.calls", beside the script.
  std::string log = (dir_.path() / ("." + name + ".calls")).string();
  // The preamble appends one line per call: arguments separated by octal 037 (the same byte as
  // '\x1f'), none before the first, then a newline; a call with no arguments writes an empty line.
  std::string script =
      "#!/bin/bash\n"
      "{ first=1; for a in \"$@\"; do if [ $first = 1 ]; then first=0; else printf '\\037'; fi; printf '%s' \"$a\"; "
      "done; printf '\\n'; } >> '" + log + "'\n" + body + "\n";
  dir_.write(name, script, 0755);
}

std::vector<std::vector<std::string>> StandInTools::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> out;
  std::ifstream f(dir_.path() / ("." + name + ".calls"));
  std::string line;
  while (std::getline(f, line)) out.push_back(line.empty() ? std::vector<std::string>{} : split(line, '\x1f'));
  return out;
}

NetNs::NetNs(const std::string& prefix) : name_(unique_name(prefix)) {
  auto r = run_process({"ip", "netns", "add", name_});
  if (!r.ok()) throw std::runtime_error("ip netns add " + name_ + ": " + r.err);
  // A new namespace starts with loopback down; this result is not checked.
  run_process({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"});
}

NetNs::~NetNs() {
  // Whatever still runs inside would keep the namespace alive.
  auto pids = run_process({"ip", "netns", "pids", name_});
  // Each whitespace-separated token that parses as an integer is killed; other tokens are skipped.
  for (const auto& p : split_ws(pids.out))
    if (auto pid = parse_int(p)) ::kill(pid_t(*pid), SIGKILL);
  run_process({"ip", "netns", "del", name_});
}

RunResult NetNs::exec(const std::vector<std::string>& argv, const RunOptions& options) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, options);
}

bool NetNs::exec_ok(const std::vector<std::string>& argv) const {
  auto r = exec(argv);
  if (!r.ok()) {
    // Non-fatal: the test goes on, with the exit code, stderr and stdout in the message.
    ADD_FAILURE() << "in " << name_ << ": " << join(argv, " ") << " -> " << r.code << " " << r.err << r.out;
    return false;
  }
  return true;
}

void add_veth(const NetNs& a, const std::string& a_if, const std::string& a_cidr, const NetNs& b,
              const std::string& b_if, const std::string& b_cidr) {
  // Created inside `a` so that no end ever appears in the host's namespace.
  a.exec_ok({"ip", "link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()});
  // Each address and link-up step runs in the namespace that now owns that end.
  a.exec_ok({"ip", "addr", "add", a_cidr, "dev", a_if});
  b.exec_ok({"ip", "addr", "add", b_cidr, "dev", b_if});
  a.exec_ok({"ip", "link", "set", a_if, "up"});
  b.exec_ok({"ip", "link", "set", b_if, "up"});
}

EnterNetNs::EnterNetNs(const NetNs& ns) {
  // setns acts on the calling thread only, so the thread's own namespace is saved; if this open
  // fails, the destructor skips the return.
  old_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    // Closes the namespace fd before throwing when setns fails.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("setns into " + ns.name() + " failed");
  }
  ::close(fd);
}

EnterNetNs::~EnterNetNs() {
  if (old_fd_ >= 0) {
    ::setns(old_fd_, CLONE_NEWNET);
    ::close(old_fd_);
  }
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const NetNs* ns) {
  std::vector<std::string> full;
  if (ns) full = {"ip", "netns", "exec", ns->name()};
  full.insert(full.end(), argv.begin(), argv.end());
  // execv does not search PATH, so the name is resolved in the parent, where a miss can throw
  // instead of the child exiting with 127.
  std::string exe = find_on_path(full[0]);
  if (exe.empty()) throw std::runtime_error("cannot find " + full[0]);
  std::string log = (dir_.path() / "output.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stdin from /dev/null, stdout and stderr to the log file.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The pointers refer to `full`'s buffers, which the forked child holds its own copy of.
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::alive() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 only while the child runs; an exit reaps it, and -1 (error) also counts as
  // not alive.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  // The whole session: `ip netns exec` leaves the program as its own child.
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // A grace period of at most 100 × 20 ms = 2 s before SIGKILL.
  for (int i = 0; i < 100 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (alive()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Resetting pid_ makes later stop() calls, including the destructor's, do nothing.
  pid_ = -1;
}

std::string BackgroundProcess::log() const { return slurp(dir_.path() / "output.log"); }

bool wait_until(const std::function<bool()>& pred, double seconds) {
  // A steady clock, so wall-clock changes do not stretch or cut the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (pred()) return true;
    // After the deadline pred gets one last call, so a change during the final sleep still counts;
    // with seconds = 0, pred is called twice and nothing sleeps.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zelto::testing
