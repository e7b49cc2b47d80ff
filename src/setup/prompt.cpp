/*
 * Reads a password and yes/no answers from the person at the keyboard. prompt_without_echo opens
 * the controlling terminal and saves its settings in globals that restore_and_die reads. It
 * installs that handler for four termination signals, turns echo off and reads one line, then
 * restores the terminal and the previous handlers. Without a terminal it reads standard input
 * instead. _password takes the first source that yields a password.
 */
#include "setup/prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "common/text.h"

namespace zelto {
namespace {

// What the signal handler needs to give the terminal its echo back before the process ends.
volatile sig_atomic_t g_tty_fd = -1;
termios g_saved_tty;

constexpr std::array<int, 4> RESTORE_ON = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs as a signal handler: it restores the saved terminal settings and ends the hidden line. It
// then resets the default action and re-raises the signal, so the process ends as that signal
// would normally end it.
void restore_and_die(int sig) {
  if (g_tty_fd >= 0) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_tty);
    ssize_t ignored = write(g_tty_fd, "\n", 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// One line from a descriptor, byte by byte so that nothing past the line is consumed.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or an error also ends the line, which keeps whatever was read so far.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-byte write gives up, leaving the rest unwritten.
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

}  // namespace

std::string prompt_without_echo(const std::string& prompt) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // No controlling terminal: a script feeds standard input.
    std::cerr << prompt << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return strip_line_end(line);
  }
  std::cout << std::flush;
  termios saved{};
  // When the terminal's attributes cannot be read, no handlers are installed and the line is read
  // with echo left as it is.
  bool quiet = tcgetattr(fd, &saved) == 0;
  std::array<struct sigaction, RESTORE_ON.size()> old_actions{};
  if (quiet) {
    // The globals are filled before the handlers go in, so a signal arriving right after finds the
    // saved state.
    g_saved_tty = saved;
    g_tty_fd = fd;
    struct sigaction sa{};
    sa.sa_handler = restore_and_die;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < RESTORE_ON.size(); ++i) sigaction(RESTORE_ON[i], &sa, &old_actions[i]);
    termios no_echo = saved;
    no_echo.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(fd, TCSAFLUSH, &no_echo);
  }
  // Only once echo is off: whoever answers the prompt can no longer be seen.
  write_all(fd, prompt);
  std::string line = read_line(fd);
  if (quiet) {
    tcsetattr(fd, TCSAFLUSH, &saved);
    // The descriptor is cleared before the old handlers return, so a late run of the handler no
    // longer touches the terminal.
    g_tty_fd = -1;
    for (std::size_t i = 0; i < RESTORE_ON.size(); ++i) sigaction(RESTORE_ON[i], &old_actions[i], nullptr);
  }
  // Stands in for the Enter key that the hidden input did not echo.
  write_all(fd, "\n");
  close(fd);
  return strip_line_end(line);
}

std::string _password(const ParsedArgs& args) {
  if (args.flag("password_stdin")) {
    std::string line;
    std::getline(std::cin, line);
    return strip_line_end(line);
  }
  // An empty --password counts as absent and falls through to the environment variable.
  if (auto p = args.text("password"); p && !p->empty()) return *p;
  if (const char* env = std::getenv("ZELTO_PASSWORD"); env && *env) return env;
  return prompt_without_echo(PASSWORD_PROMPT);
}

bool _confirm(const std::string& question, bool assume_yes) {
  if (assume_yes) return true;
  std::cout << question << " [s/N]: " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  // Trimmed and lowered before comparing, so " Si " and "YES" both match.
  std::string answer = replace_all(to_lower(trim(line)), "\xc3\x8d", "\xc3\xad");  // "Í" -> "í"
  for (const char* yes : {"s", "si", "s\xc3\xad", "y", "yes"})
    if (answer == yes) return true;
  return false;
}

}  // namespace zelto
