#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "common/text.h"

extern char** environ;

namespace zelto {
namespace {

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> search_folders(const std::vector<std::string>& front) {
  std::vector<std::string> dirs = front;
  const char* path = std::getenv("PATH");
  for (auto& d : split(path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", ':'))
    dirs.push_back(d.empty() ? "." : d);
  return dirs;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// After the direct child has ended, output still in the pipes is read for this long; a
// grandchild that keeps them open (a daemon started by the child) does not hold the result.
constexpr std::chrono::milliseconds kDrainAfterExit{150};

// Pipe ends above 2, so that the child's dup2 onto 0, 1 and 2 never overwrites one of them
// (the agent may run with a standard descriptor closed).
bool above_standard(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// The child is started with posix_spawn, which glibc does with a vfork-style clone: unlike
// fork, the agent's page tables are not copied and its pages are not made copy-on-write, a
// cost every `wg` run used to charge to the agent itself. The child gets the three standard
// descriptors and nothing else of ours (sockets, files without close-on-exec), its own process
// group (so that a time-out ends its children too), no blocked signals and SIGPIPE at default.
class Spawn {
 public:
  Spawn(int in, int out, int err, bool own_group) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_adddup2(&actions_, in, 0);
    if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions_, out, 1);
    if (err >= 0) ::posix_spawn_file_actions_adddup2(&actions_, err, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &pipe_only);
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~Spawn() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // 0 and the child's id, or the error number (the program could not be run).
  int start(pid_t& pid, const std::string& exe, char* const argv[], char* const envp[]) {
    return ::posix_spawn(&pid, exe.c_str(), &actions_, &attr_, argv, envp);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Writes to a child's input with SIGPIPE held back on this thread: a child that exits without
// reading gives EPIPE ("it did not read"), never a signal that would end the agent. A SIGPIPE
// raised by our own writes is taken off the thread before the old mask comes back.
class SigpipeShield {
 public:
  SigpipeShield() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeShield() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;
  void note_epipe() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::string find_on_path(const std::string& name, const std::vector<std::string>& path_front) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string{};
  for (const auto& dir : search_folders(path_front)) {
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return {};
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  if (argv.empty()) {
    result.err = "no program given";
    return result;
  }
  std::string exe = find_on_path(argv[0], options.path_front);
  if (exe.empty()) {
    result.err = "No such file or directory: '" + argv[0] + "'";
    return result;
  }

  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (!options.path_front.empty()) {
    std::string path = join(options.path_front, ":");
    if (auto it = env.find("PATH"); it != env.end() && !it->second.empty()) path += ":" + it->second;
    env["PATH"] = path;
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return result;
  }
  for (int* p : {in_pipe, out_pipe, err_pipe})
    if (!above_standard(p[0]) || !above_standard(p[1])) {
      result.err = std::string("pipe: ") + std::strerror(errno);
      close_all();
      return result;
    }

  pid_t pid = -1;
  int spawn_error = 0;
  {
    const bool own = !options.inherit_output;
    Spawn spawn(in_pipe[0], own ? out_pipe[1] : -1, own ? err_pipe[1] : -1, own);
    spawn_error = spawn.start(pid, exe, cargv.data(), envp.data());
  }
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (options.inherit_output) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
  }
  if (spawn_error != 0) {
    close_all();
    result.err = std::string(std::strerror(spawn_error)) + ": '" + argv[0] + "'";
    return result;
  }

  int status = 0;
  // Waits for (blocking) or polls the direct child; true once it has been reaped.
  auto reap = [&](bool block) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (w == pid) return true;
      if (w == 0) return false;
      if (errno != EINTR) return true;  // nothing left to wait for (reaped elsewhere)
    }
  };

  const std::string input = options.input.value_or("");
  size_t written = 0;
  std::optional<SigpipeShield> shield;
  if (input.empty()) {
    close_fd(in_pipe[1]);
  } else {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    shield.emplace();
  }

  // The direct child's end is watched through a pidfd; without one (old kernels), by polling.
  int pidfd = open_pidfd(pid);
  using Clock = std::chrono::steady_clock;
  const bool limited = options.timeout.has_value();
  const auto deadline = limited ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool exited = false;
  Clock::time_point drain_until{};
  auto note_exit = [&] {
    exited = true;
    drain_until = Clock::now() + kDrainAfterExit;
    close_fd(in_pipe[1]);
    close_fd(pidfd);
  };
  auto ms_until = [](Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1000));
  };

  char buf[16384];
  for (;;) {
    if (exited && ((out_pipe[0] < 0 && err_pipe[0] < 0) || Clock::now() >= drain_until)) break;
    if (!exited && limited && Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      reap(true);
      break;
    }
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out_pipe[0] >= 0) { idx_out = n; fds[n++] = {out_pipe[0], POLLIN, 0}; }
    if (err_pipe[0] >= 0) { idx_err = n; fds[n++] = {err_pipe[0], POLLIN, 0}; }
    if (in_pipe[1] >= 0) { idx_in = n; fds[n++] = {in_pipe[1], POLLOUT, 0}; }
    if (pidfd >= 0) { idx_pid = n; fds[n++] = {pidfd, POLLIN, 0}; }
    int wait_ms = -1;
    if (exited) wait_ms = ms_until(drain_until);
    else if (limited) wait_ms = ms_until(deadline);
    if (!exited && pidfd < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    int rc = ::poll(fds, nfds_t(n), wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      auto drain = [&](int idx, int& fd, std::string& sink) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) sink.append(buf, size_t(got));
        else if (got == 0 || errno != EINTR) close_fd(fd);
      };
      drain(idx_out, out_pipe[0], result.out);
      drain(idx_err, err_pipe[0], result.err);
      if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(in_pipe[1], input.data() + written, input.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 && errno == EPIPE) shield->note_epipe();  // the child did not read it all
        if (w < 0 && errno != EAGAIN && errno != EINTR) close_fd(in_pipe[1]);
        if (written >= input.size()) close_fd(in_pipe[1]);
      }
    }
    if (!exited && (pidfd < 0 || (idx_pid >= 0 && rc > 0 && (fds[idx_pid].revents & POLLIN))))
      if (reap(false)) note_exit();
  }
  close_all();
  close_fd(pidfd);
  if (!exited && !result.timed_out) reap(true);

  result.started = true;
  if (result.timed_out) result.code = 124;
  else if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace zelto
