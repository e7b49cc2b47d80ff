#pragma once
// Runs the zelto command in a forked child of the test, with its output going to a pipe or to a
// pseudo-terminal, and stand-ins for systemctl, journalctl and wg whose answers come from files.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/status.h"
#include "cli/systemd.h"
#include "support/bed.h"

namespace zelto::testing {

struct CliRun {
  std::vector<std::string> args;
  std::string input;                                 // standard input
  bool terminal = false;                             // standard output is a pseudo-terminal
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<uid_t> as_user;                      // run as this user id
  std::optional<fs::path> root;                      // stands for "/" when looking for systemd
  std::optional<double> now;                         // the report's clock
  std::function<int()> body;                         // instead of run_zelto(args)
};

struct CliOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

inline CliOutcome run_cli(const CliRun& run) {
  int in_pipe[2], err_pipe[2], out_pipe[2] = {-1, -1};
  if (::pipe(in_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe");
  int master = -1;
  pid_t pid;
  if (run.terminal) {
    termios raw{};
    ::cfmakeraw(&raw);  // no "\r\n" for "\n": the bytes arrive as written
    pid = ::forkpty(&master, nullptr, &raw, nullptr);
  } else {
    if (::pipe(out_pipe)) throw std::runtime_error("pipe");
    pid = ::fork();
  }
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    if (!run.terminal) ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], err_pipe[0], err_pipe[1], out_pipe[0], out_pipe[1]})
      if (fd > 2) ::close(fd);
    for (const auto& [k, v] : run.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (run.root) cli::set_system_root(*run.root);
    if (run.now) {
      double t = *run.now;
      cli::set_clock_for_tests([t] { return t; });
    }
    if (run.as_user && (::setgid(*run.as_user) != 0 || ::setuid(*run.as_user) != 0)) ::_exit(120);
    int rc = run.body ? run.body() : run_zelto(run.args);
    std::cout.flush();
    std::cerr.flush();
    ::_exit(rc);
  }
  ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  int out_fd = run.terminal ? master : out_pipe[0];
  // Input is small: it fits in the pipe, and closing gives the child its end of file.
  if (!run.input.empty() && ::write(in_pipe[1], run.input.data(), run.input.size()) < 0) {}
  ::close(in_pipe[1]);

  CliOutcome outcome;
  int fds[2] = {out_fd, err_pipe[0]};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int n = 0, idx[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        idx[n] = i;
        p[n++] = {fds[i], POLLIN, 0};
      }
    if (::poll(p, nfds_t(n), 30000) <= 0) break;  // a child that hangs fails the test below
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = idx[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, size_t(got));
      } else if (got == 0 || errno != EINTR) {  // a pseudo-terminal ends with EIO
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// systemctl, journalctl and wg stand-ins on a temporary PATH. systemctl answers is-active and
// is-enabled (with --quiet for one unit, or a state line per unit) from the files active/<unit>
// and enabled/<unit>; any other verb succeeds unless the
// file systemctl.fail holds an error text. wg answers "show <if>" when up/<if> exists and
// "show <if> dump" with dump/<if>. journalctl prints a line and ends with journalctl.rc.
class SystemStandIns {
 public:
  SystemStandIns() {
    const std::string s = state_.path().string();
    tools_.add("systemctl",
               "answer() {  # $1: question folder, $2 $3: the words for yes and no, $4: exit status on a no\n"
               "  dir=$1 yes=$2 no=$3 bad=$4; shift 4; rc=0\n"
               "  if [ \"$1\" = --quiet ]; then [ -e '" + s + "/'$dir/\"$2\" ]; exit $?; fi\n"
               "  for u in \"$@\"; do if [ -e '" + s + "/'$dir/\"$u\" ]; then echo $yes; else echo $no; rc=$bad; fi; done\n"
               "  exit $rc\n"
               "}\n"
               "case \"$1\" in\n"
               "  is-active) shift; answer active active inactive 3 \"$@\" ;;\n"
               "  is-enabled) shift; answer enabled enabled disabled 1 \"$@\" ;;\n"
               "  *) if [ -e '" + s + "/systemctl.fail' ]; then cat '" + s + "/systemctl.fail' >&2; exit 1; fi ;;\n"
               "esac");
    tools_.add("journalctl", "echo \"registro: $*\"\nexit $(cat '" + s + "/journalctl.rc' 2>/dev/null || echo 0)");
    tools_.add("wg",
               "[ \"$1\" = show ] || exit 1\n"
               "[ -e '" + s + "/up/'\"$2\" ] || { echo \"Unable to access interface: No such device\" >&2; exit 1; }\n"
               "if [ \"$3\" = dump ]; then cat '" + s + "/dump/'\"$2\" 2>/dev/null; fi\n"
               "exit 0");
    root_.write("run/systemd/system/.keep", "");
    // Tests that play a normal user must still see systemd there.
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void unit(const std::string& name, bool active, bool enabled) {
    set("active/" + name, active);
    set("enabled/" + name, enabled);
  }
  void interface_up(const std::string& name, bool up) { set("up/" + name, up); }
  void dump(const std::string& name, const std::string& text) { state_.write("dump/" + name, text); }
  void systemctl_fails(const std::string& err) { state_.write("systemctl.fail", err); }
  void journalctl_rc(int rc) { state_.write("journalctl.rc", std::to_string(rc)); }
  std::vector<std::vector<std::string>> calls(const std::string& tool) const { return tools_.calls(tool); }
  // Calls of systemctl other than the is-active / is-enabled questions.
  std::vector<std::vector<std::string>> systemctl_actions() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls("systemctl"))
      if (c.empty() || (c[0] != "is-active" && c[0] != "is-enabled")) out.push_back(c);
    return out;
  }
  const fs::path& tools_dir() const { return tools_.dir(); }
  // A root with /run/systemd/system (systemd in charge), and one without.
  fs::path with_systemd() const { return root_.path(); }
  fs::path without_systemd() const { return empty_root_.path(); }

 private:
  void set(const std::string& rel, bool on) {
    std::error_code ec;
    if (on) state_.write(rel, "");
    else fs::remove(state_ / rel, ec);
  }
  TempDir state_;
  TempDir root_;
  TempDir empty_root_;
  StandInTools tools_;
};

}  // namespace zelto::testing
